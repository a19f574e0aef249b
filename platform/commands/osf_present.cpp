// osf_present - tells whether a pipeline holds the OSF of a dataset.
//
// Usage: osf_present -p PATH -f DATASET -t ID
// Exit status: 55 the OSF exists, 56 it does not, 1 on a usage or system error
// (the reason goes to the standard error stream). The store's root directory
// is named by TREL_OSF_ROOT.
#include <cstdio>
#include <string>

#include "osf_store.h"

int main(int argc, char** argv) {
    osf::Request request;
    std::string error, root;
    if (!osf::parse_arguments(argc, argv, false, request, error)) {
        std::fprintf(stderr, "osf_present: %s\nusage: osf_present -p PATH -f DATASET -t ID\n", error.c_str());
        return osf::EXIT_ERROR;
    }
    if (!osf::store_root(root, error)) {
        std::fprintf(stderr, "osf_present: %s\n", error.c_str());
        return osf::EXIT_ERROR;
    }
    int exists = osf::osf_exists(root, request, error);
    if (exists < 0) {
        std::fprintf(stderr, "osf_present: %s\n", error.c_str());
        return osf::EXIT_ERROR;
    }
    return exists ? OSF_PRESENT : OSF_NO_SUCH_OSF;
}
