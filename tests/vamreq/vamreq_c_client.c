/* vamreq_c_client.c - a C client of the archive request package: proves the
 * public header compiles as C and the operations link with C names. */
#include "vamreq_public.h"

/* Builds a request of one dataset with `path` as its member, and returns the
 * request's file count, or -1 when an operation failed. */
int vamreq_c_client_count(const char* path) {
    VAMREQ request = 0;
    VAMREQ_DATASET set = 0;
    int count = -1;
    if (VAMREQ_alloc(&request) != VAMREQ_SUCCESS) return -1;
    if (VAMREQ_add_dataset(&request, "/data/", "c_client", "cal", &set) == VAMREQ_SUCCESS &&
        VAMREQ_add_file_member(&set, path) == VAMREQ_SUCCESS &&
        VAMREQ_get_count(request, &count) != VAMREQ_SUCCESS) {
        count = -1;
    }
    VAMREQ_free(&request);
    return count;
}
