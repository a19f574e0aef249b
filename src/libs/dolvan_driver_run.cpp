// dolvan_driver_run.cpp - the outcome line of a dataset and the other small
// pieces the driver's rooms share.
#include "dolvan_driver_run.h"

#include "msg.h"

namespace dolvan_driver {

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
