// dolvan_failure.h - the system's reason of a failed operation, carried beside
// the operation's own message.
//
// The task's operations report failures with the fixed texts of their
// contracts ("Error status on file copy", "Error adding" + name, ...). When
// such a failure comes from the system (a copy that meets a full disk, a file
// that cannot be examined) the exception thrown also carries the system's
// reason ("No space left on device"), so that whoever reports the failure can
// name it without the fixed text changing. The exceptions stay No_entry or
// Bad_val: a caller that catches those catches these too.
#ifndef DOLVAN_FAILURE_H
#define DOLVAN_FAILURE_H

#include <string>

#include "trel_exceptions.h"

// The reason part of a failure.
class Dolvan_reason {
public:
    explicit Dolvan_reason(const std::string& reason) : _reason(reason) {}
    Dolvan_reason(const Dolvan_reason& other) = default;
    virtual ~Dolvan_reason() {}

    // The system's (or a package's) text of why the operation failed.
    const std::string& reason() const { return _reason; }

private:
    std::string _reason;
};

// An exception of type `Exception` (No_entry<std::string> or
// Bad_val<std::string>) that also carries the reason of the failure.
template <class Exception>
class Dolvan_failure : public Exception, public Dolvan_reason {
public:
    Dolvan_failure(const std::string& entry, const std::string& message, const std::string& reason)
        : Exception(entry, message), Dolvan_reason(reason) {}
    Dolvan_failure(const Dolvan_failure& other) = default;
    virtual ~Dolvan_failure() {}
};

// The reason `failure` carries; empty when it carries none.
inline std::string dolvan_failure_reason(const Trel_exceptions& failure) {
    const Dolvan_reason* reason = dynamic_cast<const Dolvan_reason*>(&failure);
    return reason == nullptr ? std::string() : reason->reason();
}

// The text of `failure` for a report: its message, followed by ": " and the
// reason it carries unless the message names that reason already.
inline std::string dolvan_failure_text(const Trel_exceptions& failure) {
    std::string text = failure.str();
    const std::string reason = dolvan_failure_reason(failure);
    if (reason.empty() || text.find(reason) != std::string::npos) return text;
    return text + ": " + reason;
}

#endif
