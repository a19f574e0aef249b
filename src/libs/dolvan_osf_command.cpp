// dolvan_osf_command.cpp - the task's two OSF commands, osf_present and
// osf_create: their command lines, their runs and the judgement of a run.
#include "dolvan_osf_command.h"

#include <cerrno>
#include <cstring>

#include "dolvan.h"
#include "dolvan_failure.h"
#include "msg.h"
#include "trel_exceptions.h"
#include "trel_osf.h"

namespace {

using Failure = Dolvan_failure<No_entry<std::string>>;

// The command line of `command`, program and arguments separated by blanks,
// for messages only: the command itself never passes through a shell.
std::string command_line(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Runs `command` (program found on PATH, each value one argument) and waits
// for it. Returns false when it cannot be started or did not end by itself;
// otherwise stores its exit status in *status.
Dolvan_command_run run_command(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int status = 0;
    if (SYS_spawn_process(argv.data(), nullptr, &status) != 0) return Dolvan_command_run();
    SYS_child child;
    SYS_spawn_last(&child);
    return dolvan_command_run(child);
}

// Writes that a started command did not end by itself, and how it ended.
void report_abnormal_end(const std::vector<std::string>& command, const Dolvan_command_run& run) {
    if (run.how.empty()) return;
    Msg msg("");
    msg << sev(Msg::E) << "Command " << command_line(command) << " " << run.how << endm;
}

// Why the OSF command `program` failed, for the failure's reason: it could not
// be started, ended abnormally, or ended with an exit status that means none
// of its answers.
std::string command_failure_reason(const char* program, const Dolvan_command_run& run, int start_errno) {
    if (!run.started) return std::string(program) + " cannot be started: " + std::strerror(start_errno);
    if (!run.how.empty()) return std::string(program) + " " + run.how;
    return std::string(program) + " ended with exit status " + std::to_string(run.status);
}

}  // namespace

std::vector<std::string> dolvan_osf_present_command(const Dolvan& task, const std::string& dataset,
                                                    const std::string& id) {
    return {"osf_present", "-p", task._ingest_path_name, "-f", dataset, "-t", id};
}

std::vector<std::string> dolvan_osf_create_command(const Dolvan& task, const std::string& dataset_name,
                                                   const std::string& data_id) {
    return {"osf_create",
            "-p",
            task._ingest_path_name,
            "-f",
            dataset_name,
            "-t",
            data_id,
            "-c",
            task._ingest_stage_name1,
            "-s",
            task._ingest_stage_status1,
            "-c",
            task._ingest_stage_name2,
            "-s",
            task._ingest_stage_status2};
}

Dolvan_command_run dolvan_command_run(const SYS_child& child) {
    Dolvan_command_run run;
    run.started = true;
    run.status = SYS_child_status(&child);
    if (child.end == SYS_CHILD_EXITED) return run;
    char how[256];
    SYS_child_end_text(&child, how, sizeof how);
    run.how = how;
    return run;
}

void dolvan_announce_command(const std::vector<std::string>& command) {
    Msg msg("");
    msg << sev(Msg::I) << "Spawning command: " << command_line(command) << endm;
}

bool dolvan_osf_present_answer(const Dolvan& task, const std::vector<std::string>& command,
                               const Dolvan_command_run& run) {
    const int start_errno = errno;
    Msg msg("");
    const std::string failure = "OSF_test on INGEST pipe: " + task._ingest_path_name + " failed. ";
    if (!run.started) {
        msg << "Error spawning command: " << command_line(command) << endm;
        throw Dolvan_failure<Bad_val<std::string>>("", failure,
                                                   command_failure_reason("osf_present", run, start_errno));
    }
    report_abnormal_end(command, run);
    if (run.status == OSF_PRESENT) {
        msg << sev(Msg::W) << routine << "Duplicate:OSF for this dataset already in INGEST pipe" << endm;
        return true;
    }
    if (run.status == OSF_NO_SUCH_OSF) return false;
    throw Dolvan_failure<Bad_val<std::string>>("", failure, command_failure_reason("osf_present", run, start_errno));
}

bool dolvan_osf_create_answer(const Dolvan& task, const std::vector<std::string>& command,
                              const Dolvan_command_run& run) {
    const int start_errno = errno;
    if (!run.started) {
        Msg msg("");
        msg << "Error spawning command: " << command_line(command) << endm;
        throw Failure("", "OSF_create on INGEST pipe: " + task._ingest_path_name + " failed. ",
                      command_failure_reason("osf_create", run, start_errno));
    }
    report_abnormal_end(command, run);
    return run.status == 0;
}

bool Dolvan::is_duplicate_INGEST_OSF(const std::string& dataset, const std::string& id) {
    const std::vector<std::string> command = dolvan_osf_present_command(*this, dataset, id);
    dolvan_announce_command(command);
    return dolvan_osf_present_answer(*this, command, run_command(command));
}

bool Dolvan::create_INGEST_OSF(const std::string& dataset_name, const std::string& data_id) {
    const std::vector<std::string> command = dolvan_osf_create_command(*this, dataset_name, data_id);
    return dolvan_osf_create_answer(*this, command, run_command(command));
}
