/* vamreq_c_client.c - a C client of the archive request package: proves the
 * public header compiles as C and the operations link with C names. */
#include "vamreq_public.h"

#include <string.h>

/* Builds a request of one dataset with `path` as its member, and returns the
 * request's file count, or -1 when an operation failed or the dataset's count
 * or its member's name read back differently. */
int vamreq_c_client_count(const char* path) {
    VAMREQ request = 0;
    VAMREQ_DATASET set = 0;
    VAMREQ_FILE position = 0;
    int count = -1;
    int set_count = -1;
    size_t length = 0;
    if (VAMREQ_alloc(&request) != VAMREQ_SUCCESS) return -1;
    if (VAMREQ_add_dataset(&request, "/data/", "c_client", "cal", &set) != VAMREQ_SUCCESS ||
        VAMREQ_add_file_member(&set, path) != VAMREQ_SUCCESS || VAMREQ_get_count(request, &count) != VAMREQ_SUCCESS ||
        VAMREQ_get_file_count(set, &set_count) != VAMREQ_SUCCESS || set_count != count ||
        VAMREQ_file_init(set, &position) != VAMREQ_SUCCESS ||
        VAMREQ_get_file_name(position, NULL, 0, &length) != VAMREQ_SUCCESS || length != strlen(path)) {
        count = -1;
    }
    VAMREQ_free(&request);
    return count;
}
