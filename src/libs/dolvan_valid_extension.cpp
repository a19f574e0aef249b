// dolvan_valid_extension.cpp - loading and lookup of the valid extension table.
#include "dolvan_valid_extension.h"

#include "dolvan_common.h"
#include "msg.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

namespace {

// Rows of this type are not valid extensions.
const char* const INVALID_TYPE = "F";

}  // namespace

Dolvan_valid_extension::Dolvan_valid_extension() {
    Msg msg("");
    char data_id[TEXT_BUFFER_SIZE] = {};
    char extension[TEXT_BUFFER_SIZE] = {};

    tkadb_query_setup(QUERY_SLOT, "dolvan_valid_extension", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
    kadb_bind_string(QUERY_SLOT, "vae_data_id", data_id, 0);
    kadb_bind_string(QUERY_SLOT, "vae_extension", extension, 0);
    kadb_string_param(QUERY_SLOT, "invalid_type", INVALID_TYPE);
    kadb_query(QUERY_SLOT,
               "select vae_data_id, vae_extension from valid_extensions"
               " where vae_valid_type <> @invalid_type order by vae_data_id");
    // A multimap inserts after the entries of an equal key, so one data id's
    // extensions keep their delivery order.
    int result = 0;
    while ((result = tkadb_get_exec(QUERY_SLOT)) == 0) _valid_extensions.emplace(data_id, extension);
    // A select that failed part-way is no table: the rows delivered before
    // the failure are not all the valid extensions.
    const std::string reason = result == KADB_NO_MORE ? "" : kadb_last_error();
    kadb_close_query(QUERY_SLOT);
    if (result != KADB_NO_MORE)
        throw No_entry<std::string>("valid_extensions", "Relation valid_extensions cannot be read: " + reason);

    if (_valid_extensions.empty()) throw No_entry<std::string>("", "Relation valid_extensions contains no records");

    msg << sev(Msg::D) << "VALID_EXTENSION settings: " << endm;
    for (const auto& entry : _valid_extensions)
        msg << sev(Msg::D) << "Data id: " << entry.first << ", extension: " << entry.second << endm;
}

Dolvan_valid_extension::~Dolvan_valid_extension() {}

std::vector<std::string> Dolvan_valid_extension::get_valid_extension_list(const std::string& data_id) const {
    std::vector<std::string> extensions;
    const auto range = _valid_extensions.equal_range(data_id);
    for (auto entry = range.first; entry != range.second; ++entry) extensions.push_back(entry->second);
    if (!extensions.empty()) return extensions;

    Msg msg("");
    msg << "Error no valid extensions found." << data_id << endm;
    throw No_entry<std::string>("", "No data id in valid_extensions");
}
