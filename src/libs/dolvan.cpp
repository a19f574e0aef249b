// dolvan.cpp - the archive request task: start-up and the per-dataset operations.
#include "dolvan.h"

#include <cstdlib>

#include "dolvan_arch_map.h"
#include "dolvan_valid_extension.h"
#include "msg.h"
#include "osfile_public.h"
#include "trel_env.h"
#include "trel_exceptions.h"

namespace {

// Start-up failures are fatal: one message, then exit status 1.
[[noreturn]] void fail_start_up(const std::string& text) {
    Msg msg("");
    msg << text << endm;
    std::exit(1);
}

// Constructs a reference table; a Trel_exceptions from its load ends the
// process with `failure_text` followed by the exception's text.
template <class Table>
Table* load_reference_table(const char* failure_text) {
    try {
        return new Table();
    } catch (const Trel_exceptions& e) {
        fail_start_up(failure_text + e.str());
    }
}

}  // namespace

Dolvan::Dolvan(const Trel_env& trel)
    : Pipeline_task(), _archive_map(nullptr), _ext(nullptr), _obs(nullptr), _areq(0), _set_id(0) {
    initialize_instance(trel);
}

Dolvan::~Dolvan() {
    delete _ext;
    delete _archive_map;
}

void Dolvan::initialize_instance(const Trel_env& trel) {
    // The configuration members in the order they are read; the first missing
    // one is the one reported.
    const struct {
        std::string Dolvan::*member;
        const std::string key;
    } resources[] = {
        {&Dolvan::_mission, MISSION},
        {&Dolvan::_log_dir, LOG_DIR},
        {&Dolvan::_ingest_path_name, INGEST_PATH_NAME},
        {&Dolvan::_ingest_stage_name1, INGEST_STAGE_ID1},
        {&Dolvan::_ingest_stage_status1, INGEST_STAGE_STATUS1},
        {&Dolvan::_ingest_stage_name2, INGEST_STAGE_ID2},
        {&Dolvan::_ingest_stage_status2, INGEST_STAGE_STATUS2},
        {&Dolvan::_asn_table_filter, INGEST_TABLE_FILTER},
        {&Dolvan::_ingest_path_root, "INGEST_PATH_ROOT"},
    };
    try {
        _path = trel.get_path_name();
        for (const auto& resource : resources) this->*resource.member = trel.get_res_item(resource.key);
    } catch (const Trel_exceptions& e) {
        fail_start_up("Missing required path resource" + e.str());
    }

    long context = 0;
    char found[OSFILE_NAME_SIZE] = {};
    OSFILE_init(_log_dir.c_str(), &context);
    const bool log_dir_found = OSFILE_find(&context, found) == 0;
    OSFILE_find_end(&context);
    if (!log_dir_found) fail_start_up("Trailer log file directory, " + _log_dir + " does not exist. ");

    _archive_map = load_reference_table<Dolvan_arch_map>("Error reading archive classes: ");
    _ext = load_reference_table<Dolvan_valid_extension>("Error reading valid extensions: ");
}

void Dolvan::process_halt_event(const std::string&, Event*, const Trel_env&) {
    std::exit(0);
}
