// osf_create - creates the OSF of a dataset in a pipeline, with its stages.
//
// Usage: osf_create -p PATH -f DATASET -t ID [-c STAGE -s STATUS]...
// Exit status: 0 the OSF was created, 2 it already existed (it is left as it
// was), 1 on a usage or system error (the reason goes to the standard error
// stream). The store's root directory is named by TREL_OSF_ROOT. With
// TREL_OSF_DEFER_ENTRY_SYNC=1 the OSF's content is flushed before it appears
// but its directory entry is left to the caller's flush of the store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "osf_store.h"
#include "trel_osf.h"
#include "trel_sys.h"

int main(int argc, char** argv) {
    // A caller that flushes the store itself afterwards (OSF_sync_store) may
    // leave the directory entry's flush to it.
    const char* defer = std::getenv(OSF_DEFER_ENTRY_SYNC_VARIABLE);
    if (defer != nullptr && std::strcmp(defer, "1") == 0) SYS_set_entry_sync(0);
    osf::Request request;
    std::string error, root;
    if (!osf::parse_arguments(argc, argv, true, request, error)) {
        std::fprintf(stderr, "osf_create: %s\nusage: osf_create -p PATH -f DATASET -t ID [-c STAGE -s STATUS]...\n",
                     error.c_str());
        return osf::EXIT_ERROR;
    }
    if (!osf::store_root(root, error)) {
        std::fprintf(stderr, "osf_create: %s\n", error.c_str());
        return osf::EXIT_ERROR;
    }
    int result = osf::osf_create(root, request, error);
    if (result == osf::EXIT_EXISTS)
        std::fprintf(stderr, "osf_create: the OSF %s already exists\n", osf::osf_file(root, request).c_str());
    if (result == osf::EXIT_ERROR) std::fprintf(stderr, "osf_create: %s\n", error.c_str());
    if (result == osf::EXIT_CREATED && !error.empty()) std::fprintf(stderr, "osf_create: warning: %s\n", error.c_str());
    return result;
}
