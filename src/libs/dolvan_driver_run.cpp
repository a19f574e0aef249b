// dolvan_driver_run.cpp - the running of a dataset's steps and its outcome line.
#include "dolvan_driver_run.h"

#include "msg.h"

namespace dolvan_driver {

void fail_step(Dolvan_run_result& result, Dolvan_step step, const std::string& error) {
    result.failed_step = step;
    result.error = error;
    result.outcome = Dolvan_outcome::failed;
    result.handover_pending = false;
}

void enter_step(const Dolvan_run_options& options, Dolvan_step step) {
    if (options.between_steps) options.between_steps();
    if (options.step_started) options.step_started(step);
}

std::string context_of(const Dolvan_run_result& result) { return result.dataset + " " + result.data_id; }

void log_outcome(const Dolvan_run_result& result) {
    Msg_context context(context_of(result));
    Msg msg("");
    msg << sev(result.outcome == Dolvan_outcome::failed ? Msg::E : Msg::I) << headline << dolvan_outcome_line(result)
        << endm;
}

Dolvan_archive_key archive_key(const Dolvan_run_result& result) {
    return Dolvan_archive_key{result.dataset, result.archclass, result.archdate};
}

std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace dolvan_driver
