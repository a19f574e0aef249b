/* c_headers.c - the record access headers compile as C, and their records
 * keep the same layout there as in C++. */
#include "dbm_archive_files.h"
#include "dbm_update_qoarchives.h"
#include "dbm_vams_archive.h"

#include <stddef.h>

size_t dbm_c_vams_archive_size(void) { return sizeof(VAMS_ARCHIVE); }

size_t dbm_c_vams_archive_flag_offset(void) { return offsetof(VAMS_ARCHIVE, file_cnt_present); }

size_t dbm_c_archive_files_size(void) { return sizeof(ARCHIVE_FILES); }
