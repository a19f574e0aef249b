/* vamreq_records.h - the records of the archive request package: the layout
 * behind its handles. Private to the package (src/libs/vamreq_pkg.cpp) and
 * never installed: every other caller reaches a request through the
 * operations of vamreq_public.h. A handle is the address of the record it
 * designates; a position is the address of a chain node.
 */
#ifndef VAMREQ_RECORDS_H
#define VAMREQ_RECORDS_H

#include "vamreq_public.h"

#include <time.h>

/* A node of a singly linked chain: `item` is the record it carries, `next` the
 * following node or null at the end of the chain. Entries are appended at the
 * end, so a chain keeps the order of addition. */
struct LINK_LIST {
    void* item;
    struct LINK_LIST* next;
};

/* The request. Texts are owned by the request; null when not set.
 * `dataset_tail` is the last node of `dataset_list`, kept so that appending
 * costs the same whatever the length of the list; it is meaningful only while
 * `dataset_list` is not null. */
typedef struct VAMREQ_REQUEST_REC {
    char* filename; /* request file name last composed, or null */
    LINK_LIST* dataset_list; /* VAMREQ_DATASET_REC chain, in order of addition */
    char* data_type; /* set by VAMREQ_set_data_type, or null */
    char* dataset; /* set by no operation; released with the request */
    char* archclass; /* set by no operation; released with the request */
    LINK_LIST* dataset_tail;
} VAMREQ_REQUEST_REC;

/* One dataset entry. `file_count` always equals the length of `file_list`;
 * `file_tail` is the last node of `file_list`, meaningful only while
 * `file_list` is not null. */
typedef struct VAMREQ_DATASET_REC {
    char* dataset_name; /* as passed */
    char* archclass; /* as passed */
    char* dir; /* the directory exactly as passed */
    int file_count;
    LINK_LIST* file_list; /* VAMREQ_MEMBER_REC chain, in order of addition */
    LINK_LIST* file_tail;
} VAMREQ_DATASET_REC;

/* One member file: its path exactly as passed and its last modification time
 * when it was added. */
typedef struct VAMREQ_MEMBER_REC {
    char* filename;
    time_t tcreate;
} VAMREQ_MEMBER_REC;

#endif
