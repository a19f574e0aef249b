// sys_fault.h - the platform's side of fault injection (see trel_test_hooks.h):
// each counted operation asks, just before it acts, whether it is the one to
// fail. Internal to the platform.
#ifndef TREL_SYS_FAULT_H
#define TREL_SYS_FAULT_H

// The kinds of counted operations; their names are in sys_fault.cpp.
enum class Sys_operation { create, write, copy, fsync, rename, mkdir, spawn };

// Counts one operation of `kind`. True when it is the one SYS_inject_failure
// named: errno is then EIO and the caller must fail it without acting.
bool sys_fault_due(Sys_operation kind);

#endif
