// c_headers_test.cpp - C callers see the record layouts the library uses.
#include <gtest/gtest.h>

#include <cstddef>

#include "dbm_archive_files.h"
#include "dbm_vams_archive.h"

// Defined in c_headers.c, compiled as C.
extern "C" {
size_t dbm_c_vams_archive_size(void);
size_t dbm_c_vams_archive_flag_offset(void);
size_t dbm_c_archive_files_size(void);
}

namespace {

// The records have one layout in C and C++.
TEST(DbmHeaders, RecordsHaveOneLayoutInC) {
    EXPECT_EQ(dbm_c_vams_archive_size(), sizeof(VAMS_ARCHIVE));
    EXPECT_EQ(dbm_c_vams_archive_flag_offset(), offsetof(VAMS_ARCHIVE, file_cnt_present));
    EXPECT_EQ(dbm_c_archive_files_size(), sizeof(ARCHIVE_FILES));
}

}  // namespace
