// osf_commands.h - makes the platform's OSF commands reachable from the host.
//
// The task starts "osf_present" and "osf_create" by name, through PATH. The
// host puts in front of PATH the first directory that holds both commands of:
//   1. the resource item "OSF_COMMAND_DIR", when present (it must hold them);
//   2. the directory of the dolvan executable (both commands sit beside
//      dolvan in bin/, installed and in the build tree alike);
// and otherwise leaves PATH as it is.
//
// The commands keep their OSFs under the directory named by the environment
// variable TREL_OSF_ROOT. When the process environment does not set it, the
// host sets it from the resource item "TREL_OSF_ROOT". The directory is
// created when missing, unless the run is only a plan (dry run).
#ifndef DOLVAN_HOST_OSF_COMMANDS_H
#define DOLVAN_HOST_OSF_COMMANDS_H

#include <string>

class Trel_env;

// Prepares PATH and TREL_OSF_ROOT as above; `create_root` false leaves a
// missing OSF root directory uncreated. Returns false with `error` set when
// "OSF_COMMAND_DIR" lacks a command, when TREL_OSF_ROOT is given nowhere, or
// when its directory cannot be created.
bool prepare_osf_commands(const Trel_env& env, bool create_root, std::string& error);

#endif
