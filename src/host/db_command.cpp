// db_command.cpp - `dolvan db check` and `dolvan db upgrade`.
#include "db_command.h"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "dolvan_schema.h"
#include "msg.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

namespace {

// Adds the db subcommands to the host's command line and runs the chosen one on the database of a
// resource file. Parsing only stores a name in the caller's action string; run_db_command takes it
// afterwards, builds the environment, hands it to the database layer and goes to check or upgrade.
// Both start from a Dolvan_schema_state, report on standard output and return the exit status. A
// Trel_exceptions thrown on the way becomes one line on standard error and status 1.
const int EXIT_DONE = 0;
const int EXIT_FAILURE_TO_RUN = 1;
const int EXIT_USAGE_ERROR = 64;

const char* const DB_HELP = R"(
The database schema of this dolvan, as an explicit step of a deployment: the
host's own tables (dolvan_handovers, dolvan_settings), the indexes that serve
its statements, and the schema version recorded in dolvan_settings. The six
tables of the records are the archive's: they are never altered, and created
only in a database that holds no table at all (a fresh archive).
  check     says what the database lacks, writing nothing. Exit status: 0
            when it has everything, 3 when it lacks something, 1 when it
            cannot be read.
  upgrade   creates what it lacks, in one transaction, and records the
            version; run again, it changes nothing. Exit status: 0, or 1 with
            nothing changed.
Example: dolvan db upgrade --resource dolvan.rsc
)";

// "schema version 1" and what the database records.
std::string version_line(const Dolvan_schema_state& state) {
    std::string line = "this dolvan needs schema version " + std::to_string(dolvan_schema_version()) + "; ";
    // The sign of recorded_version picks the case: above 0 it is the version, below 0 the record
    // is not a number, and 0 means no record. Only for 0 does `empty` matter, to tell a database
    // without tables from one that lacks just the record.
    if (state.recorded_version > 0)
        return line + "the database records version " + std::to_string(state.recorded_version);
    if (state.recorded_version < 0) return line + "the database's record of its version is no number";
    return line + (state.empty ? "the database holds no table" : "the database records no version");
}

void print_items(const char* label, const std::vector<std::string>& items) {
    for (const std::string& item : items) std::cout << label << ": " << msg_escape(item) << "\n";
}

int check(const std::string& resource_file) {
    const Dolvan_schema_state state = dolvan_check_schema();
    std::cout << version_line(state) << "\n";
    print_items("missing", state.missing);
    print_items("cannot be mended by an upgrade", state.refused);
    if (state.complete()) {
        std::cout << "the database has everything this dolvan needs\n";
        return EXIT_DONE;
    }
    // The upgrade is proposed only when nothing is refused, as it could not mend those items. With
    // two items missing and none refused, two "missing" lines and this one are printed and the
    // status is 3.
    if (state.refused.empty()) std::cout << "run: dolvan db upgrade --resource " << msg_escape(resource_file) << "\n";
    return EXIT_SCHEMA_INCOMPLETE;
}

int upgrade() {
    const Dolvan_schema_state before = dolvan_upgrade_schema();
    // `before` is the state found ahead of the upgrade, so its missing list is also the list of
    // what the call has just created.
    if (before.missing.empty()) {
        std::cout << "the database has schema version " << dolvan_schema_version() << " already: nothing to do\n";
        return EXIT_DONE;
    }
    print_items("created", before.missing);
    std::cout << "the database has schema version " << dolvan_schema_version() << " now\n";
    return EXIT_DONE;
}

}  // namespace

void add_db_command(CLI::App& app, std::string& action) {
    CLI::App* db = app.add_subcommand("db", "check or upgrade the database schema of this dolvan");
    // Options that `db` does not know go up to the parent command, so that `--resource` may stand
    // after the subcommand. `check` and `upgrade` need the same setting below, or the option would
    // stop at them.
    db->fallthrough();
    db->require_subcommand(1);
    db->footer(DB_HELP);
    const std::pair<const char*, const char*> actions[] = {
        {"check", "say what the database lacks of what this dolvan needs (writes nothing)"},
        {"upgrade", "create what the database lacks, in one transaction, and record the schema version"}};
    for (const auto& entry : actions) {
        CLI::App* sub = db->add_subcommand(entry.first, entry.second);
        sub->fallthrough();
        const std::string name = entry.first;
        // `action` is captured by reference and must outlive the parsing; `name` is captured by
        // value because it ends with this pass of the loop.
        sub->parse_complete_callback([&action, name] { action = name; });
    }
}

int run_db_command(const std::string& action, const std::string& resource_file, bool datasets_given) {
    if (datasets_given) {
        std::cerr << "dolvan: db " << action << " takes no datasets and no --list\n";
        return EXIT_USAGE_ERROR;
    }
    try {
        const Trel_env env(resource_file, "");
        kadb_set_env(&env);
        // Any action other than "check" upgrades the database, so a caller must not come here with
        // an action that is still unset.
        const int status = action == "check" ? check(resource_file) : upgrade();
        kadb_disconnect();
        kadb_set_env(nullptr);
        return status;
    } catch (const Trel_exceptions& failure) {
        std::cerr << "dolvan: db " << action << ": " << msg_escape(failure.str()) << "\n";
        kadb_disconnect();
        kadb_set_env(nullptr);
        return EXIT_FAILURE_TO_RUN;
    }
}
