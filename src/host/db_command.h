// db_command.h - `dolvan db check` and `dolvan db upgrade`: the database
// schema as an explicit, versioned step of a deployment (see dolvan_schema.h).
//
// check says, writing nothing, whether the database named by the resource
// file (DSQUERY, TREL_DB) has what this dolvan needs, and lists what it
// lacks. upgrade creates what it lacks in one transaction and records the
// schema version. Neither constructs the task: they work on a database that
// the task could not start on.
#ifndef DOLVAN_HOST_DB_COMMAND_H
#define DOLVAN_HOST_DB_COMMAND_H

#include <string>

namespace CLI {
class App;
}

// Exit status of `dolvan db check` when the database lacks what this dolvan
// needs (0 when it has everything, 1 when it cannot be checked).
const int EXIT_SCHEMA_INCOMPLETE = 3;

// Adds the subcommand `db` and its subcommands `check` and `upgrade` to
// `app`; after parsing, `action` holds "check" or "upgrade" when one was
// given, else it is left as it was.
void add_db_command(CLI::App& app, std::string& action);

// Runs `dolvan db <action>` on the database of the resource file
// `resource_file`, writing its report on standard output and failures on
// standard error. `datasets_given` refuses datasets or a list, which these
// commands do not take. Returns the exit status: 0 (check: complete;
// upgrade: complete now), EXIT_SCHEMA_INCOMPLETE (check), 1 when the
// resource file or the database cannot be used or the upgrade was refused,
// 64 for datasets given.
int run_db_command(const std::string& action, const std::string& resource_file, bool datasets_given);

#endif
