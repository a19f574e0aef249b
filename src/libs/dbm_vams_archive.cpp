// dbm_vams_archive.cpp - record access to the table vams_archive.
#include "dbm_vams_archive.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "dbm_conditions.h"
#include "trel_str.h"

// Gives record-level select, insert, update and delete on one table by handing a column
// description and a record to the shared dbm layer. Records arrive by value, so the dataset name
// is upper-cased in a private copy before it is used as key or stored value, and fetched rows get
// it back in lower case. A select runs as init, repeated fetches, then end, with the context
// carrying the cursor between them. Two separate helpers turn a time into digits with a four-digit
// year and read digits with a two-digit year.
static_assert(dbm::BAD_FIELD_STATUS == DBM_BAD_FIELD, "one status for a refused record");

namespace {

// DBM_vams_archive_copy walks this list too, so a text field missing here would stay zeroed in
// copies.
const dbm::Column VAMS_COLUMNS[] = {
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, dataset_name), DBM_TEXT_COLUMN(VAMS_ARCHIVE, archclass),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, archdate),     DBM_TEXT_COLUMN(VAMS_ARCHIVE, reqdate),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, reqtype),      DBM_TEXT_COLUMN(VAMS_ARCHIVE, response),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, disk_date),    DBM_INT_COLUMN(VAMS_ARCHIVE, file_cnt),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, path),         DBM_TEXT_COLUMN(VAMS_ARCHIVE, tape_date),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, saveset),      DBM_TEXT_COLUMN(VAMS_ARCHIVE, archv_tape),
    DBM_TEXT_COLUMN(VAMS_ARCHIVE, catalog_date),
};

const dbm::Table VAMS_TABLE = {"vams_archive", VAMS_COLUMNS, sizeof VAMS_COLUMNS / sizeof VAMS_COLUMNS[0],
                               dbm::Match::equal};

// Dataset names are stored in upper case; keys and values are converted.
VAMS_ARCHIVE with_upper_name(VAMS_ARCHIVE record) {
    dbm::upper_field(record.dataset_name, sizeof record.dataset_name);
    return record;
}

// Rows come back with their dataset name in lower case.
void lower_name(VAMS_ARCHIVE* row) { STR_lower_c(row->dataset_name, row->dataset_name); }

// Keys of this table compare by exact equality, so every key is literal.
constexpr dbm::Key_form EXACT_KEYS = dbm::Key_form::literal;

// Size of the result buffer of DBM_vams_archive_char_t.
constexpr std::size_t CHAR_T_SIZE = 21;

}  // namespace

int DBM_vams_archive_select_init(VAMS_ARCHIVE req, VAMS_ARCHIVE_CON* context) {
    // The flag, not the value, tells whether file_cnt belongs to the key, since 0 is itself a
    // possible count.
    return dbm::open_cursor(VAMS_TABLE, "DBM_vams_archive_select", with_upper_name(req), req.file_cnt_present != 0,
                            EXACT_KEYS, context);
}

int DBM_vams_archive_select(VAMS_ARCHIVE_CON* context, VAMS_ARCHIVE* req) {
    return dbm::fetch_cursor<VAMS_ARCHIVE>(*context, req, lower_name);
}

void DBM_vams_archive_select_end(VAMS_ARCHIVE_CON* context) { dbm::close_cursor<VAMS_ARCHIVE>(context); }

int DBM_vams_archive_create(VAMS_ARCHIVE req) {
    VAMS_ARCHIVE row = with_upper_name(req);
    return dbm::insert_record(VAMS_TABLE, "DBM_vams_archive_create", &row);
}

int DBM_vams_archive_delete(VAMS_ARCHIVE req, int* ndeleted) {
    VAMS_ARCHIVE key = with_upper_name(req);
    return dbm::delete_records(VAMS_TABLE, "DBM_vams_archive_delete", &key, key.file_cnt_present != 0, EXACT_KEYS,
                               ndeleted);
}

int DBM_vams_archive_update(VAMS_ARCHIVE spec, VAMS_ARCHIVE value, int* nupdated) {
    VAMS_ARCHIVE key = with_upper_name(spec);
    VAMS_ARCHIVE values = with_upper_name(value);
    // The two presence flags are independent: the first concerns the count in the key, the second
    // the count among the new values.
    return dbm::update_records(VAMS_TABLE, "DBM_vams_archive_update", &key, key.file_cnt_present != 0, EXACT_KEYS,
                               &values, values.file_cnt_present != 0, nupdated);
}

void DBM_vams_archive_copy(VAMS_ARCHIVE src, VAMS_ARCHIVE* dst) {
    // Clearing first cannot harm the source, even when dst points to the caller's original,
    // because src is a copy.
    std::memset(dst, 0, sizeof *dst);
    for (const dbm::Column& column : VAMS_COLUMNS) {
        // Integer columns are skipped here, so each needs its own assignment below, as file_cnt
        // has.
        if (!column.is_int)
            dbm::copy_text_field(dbm::text_field(column, dst), dbm::text_field(column, &src), column.width);
    }
    dst->file_cnt = src.file_cnt;
    // A source with count 3 and flag 1 yields count 3 and flag 0; a caller wanting the count in a
    // key must set the flag again.
    dst->file_cnt_present = 0;
}

void DBM_vams_archive_dump(VAMS_ARCHIVE req) {
    // The precisions keep an unterminated field from being read past its end.
    std::printf("VAMS_ARCHIVE req: %.*s, %.*s, %.*s, %.*s, %.*s, %.*s, %.*s, %d, %.*s, %.*s, %.*s, %.*s, %.*s|\n",
                static_cast<int>(sizeof req.dataset_name), req.dataset_name, static_cast<int>(sizeof req.archclass),
                req.archclass, static_cast<int>(sizeof req.archdate), req.archdate,
                static_cast<int>(sizeof req.reqdate), req.reqdate, static_cast<int>(sizeof req.reqtype), req.reqtype,
                static_cast<int>(sizeof req.response), req.response, static_cast<int>(sizeof req.disk_date),
                req.disk_date, req.file_cnt, static_cast<int>(sizeof req.path), req.path,
                static_cast<int>(sizeof req.tape_date), req.tape_date, static_cast<int>(sizeof req.saveset),
                req.saveset, static_cast<int>(sizeof req.archv_tape), req.archv_tape,
                static_cast<int>(sizeof req.catalog_date), req.catalog_date);
}

// The result lives in one static buffer that the next call overwrites. Local time 1 February 2024
// 03:04:05 gives 2024032030405; a failed conversion gives an empty string.
char* DBM_vams_archive_char_t(time_t t) {
    static char buffer[CHAR_T_SIZE];
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || std::strftime(buffer, sizeof buffer, "%Y%j%H%M%S", &local) == 0)
        buffer[0] = '\0';
    return buffer;
}

time_t DBM_vams_archive_time_t(const char* char_date) {
    if (char_date == nullptr) return static_cast<time_t>(-1);
    int year = 0;
    int yday = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    // Fields the text does not reach stay 0: "24032" means midnight of day 32, while an empty text
    // leaves day 0, which strptime rejects below.
    std::sscanf(char_date, "%2d%3d%2d%2d%2d", &year, &yday, &hour, &minute, &second);

    // Re-read through strptime so that the two-digit year follows its
    // century rule and month and day of month follow from the day of year.
    char spaced[64];
    std::snprintf(spaced, sizeof spaced, "%2d %03d %2d %2d %2d", year, yday, hour, minute, second);
    struct tm calendar;
    std::memset(&calendar, 0, sizeof calendar);
    // mktime ignores tm_yday, so month and day must be filled in here: year 24 with day 32 becomes
    // 1 February 2024.
    if (strptime(spaced, "%y %j %H %M %S", &calendar) == nullptr) return static_cast<time_t>(-1);
    // Lets mktime decide whether daylight saving applies; the 0 left by memset would declare
    // standard time and shift summer times.
    calendar.tm_isdst = -1;
    return std::mktime(&calendar);
}
