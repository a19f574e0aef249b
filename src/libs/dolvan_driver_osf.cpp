// dolvan_driver_osf.cpp - the OSF step of the datasets of a hand-over: each
// dataset's chain of OSF commands, the commands of several datasets side by
// side.
#include "dolvan_driver_osf.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "dolvan.h"
#include "dolvan_osf_command.h"
#include "msg.h"
#include "trel_sys.h"

namespace dolvan_driver {

namespace {

// One dataset's OSF step as a chain of commands: the test first, so that an
// OSF that ingest already works on is never touched; without an OSF the
// creation; when the creation does not succeed, a second test, since an OSF
// that another host created meanwhile is no failure.
struct Osf_chain {
    enum Stage { test, create, retest };
    Dolvan_run_result* result = nullptr;
    Stage stage = test;
    std::vector<std::string> command;  // of the stage
    std::string creation_end;  // how a creation that did not succeed ended
};

// osf_present's answer; its failure names how the command ended when it was
// killed or timed out.
bool osf_answer(const Dolvan& task, const Osf_chain& chain, const Dolvan_command_run& run) {
    try {
        return dolvan_osf_present_answer(task, chain.command, run);
    } catch (const Bad_val<std::string>& failure) {
        if (run.how.empty()) throw;
        throw Failure(failure.arg, failure.str() + "(osf_present " + run.how + ")");
    }
}

// Judges the run of `chain`'s command and moves the chain on. True when it
// has a next command to run; false when the OSF step of its dataset is done
// (result.osf set). Throws for a failure of the step.
bool judge_osf_run(const Dolvan& task, Osf_chain& chain, const Dolvan_command_run& run) {
    Dolvan_run_result& result = *chain.result;
    switch (chain.stage) {
        case Osf_chain::test:
            if (osf_answer(task, chain, run)) break;
            chain.stage = Osf_chain::create;
            return true;
        case Osf_chain::create:
            if (dolvan_osf_create_answer(task, chain.command, run)) {
                result.osf = "created";
                return false;
            }
            chain.creation_end = run.how.empty() ? "ended with exit status " + std::to_string(run.status) : run.how;
            chain.stage = Osf_chain::retest;
            return true;
        case Osf_chain::retest:
            if (osf_answer(task, chain, run)) break;
            throw Failure(result.dataset, "osf_create " + chain.creation_end + " for " + result.dataset + " (data id " +
                                              result.ingest_data_id + ")");
    }
    result.osf = "present";
    return false;
}

// Judges a run of `chain`'s command as a step of its dataset: a failure is
// recorded in the result. True when the chain has a next command.
bool advance_osf_chain(const Dolvan& task, Osf_chain& chain, const Dolvan_command_run& run) {
    Msg_context context(context_of(*chain.result));
    bool next = false;
    guard_step(*chain.result, Dolvan_step::osf, [&] { next = judge_osf_run(task, chain, run); });
    return next;
}

// Starts the command of `chain`'s stage as `child`, limited to its dataset's
// OSF timeout. A command that cannot be started is judged at once. True when
// a command runs; false when the chain has ended.
bool launch_osf_command(const Dolvan& task, Osf_chain& chain, SYS_child& child) {
    for (;;) {
        const Dolvan_run_result& result = *chain.result;
        Msg_context context(context_of(result));
        chain.command = chain.stage == Osf_chain::create
                            ? dolvan_osf_create_command(task, result.dataset, result.ingest_data_id)
                            : dolvan_osf_present_command(task, result.dataset, result.ingest_data_id);
        if (chain.stage != Osf_chain::create) dolvan_announce_command(chain.command);
        std::vector<std::string> words = chain.command;
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        SYS_set_spawn_timeout(result.osf_timeout);
        if (SYS_spawn_start(argv.data(), &child) == 0) return true;
        if (!advance_osf_chain(task, chain, Dolvan_command_run())) return false;
    }
}

// How many OSF commands run side by side: one per processor.
std::size_t osf_commands_at_once() {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 1 ? static_cast<std::size_t>(processors) : 1;
}

// The OSF commands running side by side: child i runs chain i's command.
struct Osf_commands {
    std::vector<Osf_chain> chains;
    std::vector<SYS_child> children;
};

// Writes a line of an OSF command's standard error into the log, as a
// warning naming the command, under its dataset's context.
void log_command_error_line(const SYS_child* child, const char* line, void* data) {
    const Osf_commands& commands = *static_cast<const Osf_commands*>(data);
    std::size_t index = static_cast<std::size_t>(child - commands.children.data());
    if (index >= commands.chains.size() || line[0] == '\0') return;
    Msg_context context(context_of(*commands.chains[index].result));
    Msg msg("");
    msg << sev(Msg::W) << child->program << " (standard error): " << line << endm;
}

// Captures the standard error of the OSF commands started while it lives.
class Osf_error_capture {
public:
    explicit Osf_error_capture(Osf_commands& commands) {
        SYS_set_spawn_error_handler(log_command_error_line, &commands);
    }
    ~Osf_error_capture() { SYS_set_spawn_error_handler(nullptr, nullptr); }
    Osf_error_capture(const Osf_error_capture&) = delete;
    Osf_error_capture& operator=(const Osf_error_capture&) = delete;
};

}  // namespace

void create_osfs(const Dolvan& task, const std::vector<Dolvan_run_result*>& pending) {
    const std::size_t width = osf_commands_at_once();
    Osf_commands commands;
    std::vector<Osf_chain>& chains = commands.chains;
    std::vector<SYS_child>& children = commands.children;
    Osf_error_capture capture(commands);
    std::size_t next = 0;
    for (;;) {
        while (chains.size() < width && next < pending.size()) {
            Osf_chain chain;
            chain.result = pending[next++];
            SYS_child child;
            if (!launch_osf_command(task, chain, child)) continue;
            chains.push_back(chain);
            children.push_back(child);
        }
        if (chains.empty()) return;
        int ended = SYS_spawn_wait_any(children.data(), children.size());
        if (ended < 0) {  // none running: cannot happen while chains are active
            std::string reason = std::string("cannot wait for the OSF commands: ") + std::strerror(errno);
            for (Osf_chain& chain : chains) fail_step(*chain.result, Dolvan_step::osf, reason);
            for (; next < pending.size(); ++next) fail_step(*pending[next], Dolvan_step::osf, reason);
            return;
        }
        std::size_t slot = static_cast<std::size_t>(ended);
        if (advance_osf_chain(task, chains[slot], dolvan_command_run(children[slot])) &&
            launch_osf_command(task, chains[slot], children[slot]))
            continue;
        chains.erase(chains.begin() + ended);
        children.erase(children.begin() + ended);
    }
}

}  // namespace dolvan_driver
