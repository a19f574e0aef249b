// osf_update - changes the stages of a dataset's OSF in a pipeline.
//
// Usage: osf_update -p PATH -f DATASET -t ID -c STAGE -s STATUS [-c STAGE -s STATUS]...
//                   [-w STAGE=STATUS]... [-m HOLDER] [-k HOLDER]
// Sets each named stage to its status (a stage the OSF lacks is added), but
// only when every "-w" condition holds: the stage shows that status and, with
// "-m", its claim is held by HOLDER. "-k HOLDER" records HOLDER as the claim
// of the stages set; without it their claims are cleared. The change is made
// under the OSF's update lock and replaces the file whole, so of several
// concurrent updates with the same condition exactly one succeeds.
// Exit status: 0 updated, 3 a condition did not hold (nothing changed), 56 no
// such OSF, 1 on a usage or system error (the reason goes to the standard
// error stream). The store's root directory is named by TREL_OSF_ROOT.
#include <cstdio>
#include <string>

#include "osf_store.h"

int main(int argc, char** argv) {
    osf::Request request;
    std::string error, root;
    if (!osf::parse_update_arguments(argc, argv, request, error)) {
        std::fprintf(stderr,
                     "osf_update: %s\nusage: osf_update -p PATH -f DATASET -t ID -c STAGE -s STATUS "
                     "[-c STAGE -s STATUS]... [-w STAGE=STATUS]... [-m HOLDER] [-k HOLDER]\n",
                     error.c_str());
        return osf::EXIT_ERROR;
    }
    if (!osf::store_root(root, error)) {
        std::fprintf(stderr, "osf_update: %s\n", error.c_str());
        return osf::EXIT_ERROR;
    }
    int result = osf::osf_update(root, request, error);
    if (result == osf::EXIT_ERROR) std::fprintf(stderr, "osf_update: %s\n", error.c_str());
    if (result == osf::EXIT_CREATED && !error.empty()) std::fprintf(stderr, "osf_update: warning: %s\n", error.c_str());
    return result;
}
