// dolvan_osf_command.h - the task's OSF commands in halves: the command
// (program and arguments), the message that precedes a test, and the
// judgement of a run. Dolvan::is_duplicate_INGEST_OSF and
// Dolvan::create_INGEST_OSF run a command and judge it at once; the driver
// runs the commands of several datasets side by side and judges each run
// with the same functions. Private to the library's units.
#ifndef DOLVAN_OSF_COMMAND_H
#define DOLVAN_OSF_COMMAND_H

#include <string>
#include <vector>

#include "trel_sys.h"

class Dolvan;

// How one run of an OSF command went, for the task to judge.
struct Dolvan_command_run {
    bool started = false;  // false: the command could not be started
    int status = 0;  // its status: the exit status, or 128 + the signal that ended it
    std::string how;  // "" when it ended by itself; otherwise how it ended, as
        // SYS_child_end_text says ("was killed by signal 9 (Killed)",
        // "timed out after 60 s and was killed with its process group")
};

// "osf_present -p <ingest path> -f <dataset> -t <id>" of `task`, each value
// one argument (no shell).
std::vector<std::string> dolvan_osf_present_command(const Dolvan& task, const std::string& dataset,
                                                    const std::string& id);

// "osf_create -p <ingest path> -f <dataset_name> -t <data_id> -c <stage1>
// -s <status1> -c <stage2> -s <status2>" of `task`, each value one argument.
std::vector<std::string> dolvan_osf_create_command(const Dolvan& task, const std::string& dataset_name,
                                                   const std::string& data_id);

// The run of a started command as the answers take it, from how `child`
// ended.
Dolvan_command_run dolvan_command_run(const SYS_child& child);

// Writes "Spawning command: " + the command line of `command` at Msg::I.
void dolvan_announce_command(const std::vector<std::string>& command);

// The answer of a run of osf_present: true for exit status 55 (after a
// message), false for 56. A command that could not be started writes "Error
// spawning command: " + its command line; one killed or timed out writes its
// command line and how it ended at Msg::E. Throws Bad_val "OSF_test on
// INGEST pipe: " + ingest path + " failed. " for any status but 55 and 56 and
// when the command could not be started, carrying the reason
// (dolvan_failure.h): why it could not start (errno of the start, read on
// entry), how it ended, or its exit status.
bool dolvan_osf_present_answer(const Dolvan& task, const std::vector<std::string>& command,
                               const Dolvan_command_run& run);

// The answer of a run of osf_create: true for exit status 0, false for any
// other (a command killed or timed out is such a failed command, after a
// Msg::E message saying so). Throws No_entry "OSF_create on INGEST pipe: " +
// ingest path + " failed. " only when the command could not be started
// (after "Error spawning command: " + its command line).
bool dolvan_osf_create_answer(const Dolvan& task, const std::vector<std::string>& command,
                              const Dolvan_command_run& run);

#endif
