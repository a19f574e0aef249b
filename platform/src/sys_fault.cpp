// sys_fault.cpp - the counter of the platform's file and process operations
// and the failure a test injects into one of them.
#include "trel_test_hooks.h"

#include "sys_fault.h"

#include <cerrno>

namespace {

// Counts from the last SYS_inject_failure call, and goes on counting when no failure is set.
long operations_counted = 0;
long failing_operation = 0;  // 0: no injection
const char* injected_kind = "";

const char* operation_name(Sys_operation kind) {
    switch (kind) {
        case Sys_operation::create: return "create";
        case Sys_operation::write: return "write";
        case Sys_operation::copy: return "copy";
        case Sys_operation::fsync: return "fsync";
        case Sys_operation::rename: return "rename";
        case Sys_operation::mkdir: return "mkdir";
        case Sys_operation::spawn: return "spawn";
    }
    return "unknown";
}

}  // namespace

bool sys_fault_due(Sys_operation kind) {
    ++operations_counted;
    // Equality makes the failure strike once: with 3 set, calls 1 and 2 pass, call 3 fails and
    // call 4 passes again.
    if (failing_operation == 0 || operations_counted != failing_operation) return false;
    injected_kind = operation_name(kind);
    errno = EIO;
    return true;
}

// Restarting the count makes `nth` relative to this call; zero or a negative value turns injection
// off.
extern "C" void SYS_inject_failure(int nth) {
    operations_counted = 0;
    failing_operation = nth > 0 ? nth : 0;
    injected_kind = "";
}

// Includes the operation that was made to fail.
extern "C" long SYS_operation_count(void) { return operations_counted; }

// Empty until the injected failure has struck, so a caller can tell whether `nth` was reached.
extern "C" const char* SYS_injected_operation(void) { return injected_kind; }
