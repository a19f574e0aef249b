// dbm_archive_files.cpp - record access to the table archive_files.
#include "dbm_archive_files.h"

#include "dbm_conditions.h"

// Gives insert, select, update and delete by example on archive_files, each handing one shared
// column description to the dbm helpers. A selection runs init, then repeated select, then end,
// with its cursor on the heap behind the context handle. All operations use QUERY_SLOT, so end one
// selection before starting anything else.
static_assert(dbm::BAD_FIELD_STATUS == DBM_BAD_FIELD, "one status for a refused record");

namespace {

const dbm::Column ARCHIVE_FILES_COLUMNS[] = {
    DBM_TEXT_COLUMN(ARCHIVE_FILES, dataset_name),
    DBM_TEXT_COLUMN(ARCHIVE_FILES, archclass),
    DBM_TEXT_COLUMN(ARCHIVE_FILES, archdate),
    DBM_TEXT_COLUMN(ARCHIVE_FILES, file_ext),
};

// Case-blind matching lets an unconverted key "abc" find a dataset_name that create stored as
// "ABC".
const dbm::Table ARCHIVE_FILES_TABLE = {"archive_files", ARCHIVE_FILES_COLUMNS,
                                        sizeof ARCHIVE_FILES_COLUMNS / sizeof ARCHIVE_FILES_COLUMNS[0],
                                        dbm::Match::like};

// The table has no int columns, so no int field ever takes part.
constexpr bool NO_INT_FIELDS = false;

}  // namespace

// The handle is set even on failure, so the end call is still needed to free the cursor. An
// all-empty key selects every row.
int DBM_archive_files_select_init(ARCHIVE_FILES req, ARCHIVE_FILES_CON* context) {
    return dbm::open_cursor(ARCHIVE_FILES_TABLE, "DBM_archive_files_select", req, NO_INT_FIELDS, dbm::Key_form::pattern,
                            context);
}

int DBM_archive_files_select_init_literal(ARCHIVE_FILES req, ARCHIVE_FILES_CON* context) {
    return dbm::open_cursor(ARCHIVE_FILES_TABLE, "DBM_archive_files_select", req, NO_INT_FIELDS, dbm::Key_form::literal,
                            context);
}

// *req is overwritten whatever the status, so use it only after a 0.
int DBM_archive_files_select(ARCHIVE_FILES_CON* context, ARCHIVE_FILES* req) {
    return dbm::fetch_cursor<ARCHIVE_FILES>(*context, req, nullptr);
}

void DBM_archive_files_select_end(ARCHIVE_FILES_CON* context) { dbm::close_cursor<ARCHIVE_FILES>(context); }

int DBM_archive_files_create(ARCHIVE_FILES req) {
    // Only the stored row is case converted; keys and new values never are.
    dbm::upper_field(req.dataset_name, sizeof req.dataset_name);
    dbm::upper_field(req.file_ext, sizeof req.file_ext);
    return dbm::insert_record(ARCHIVE_FILES_TABLE, "DBM_archive_files_create", &req);
}

// Unlike in a selection, an all-empty key runs no statement: *ndeleted is 0 and the status
// KADB_NO_MORE.
int DBM_archive_files_delete(ARCHIVE_FILES req, int* ndeleted) {
    return dbm::delete_records(ARCHIVE_FILES_TABLE, "DBM_archive_files_delete", &req, NO_INT_FIELDS,
                               dbm::Key_form::pattern, ndeleted);
}

// A file_ext of "a_c" matches only itself, in either letter case; the pattern form would also
// delete "abc".
int DBM_archive_files_delete_literal(ARCHIVE_FILES req, int* ndeleted) {
    return dbm::delete_records(ARCHIVE_FILES_TABLE, "DBM_archive_files_delete", &req, NO_INT_FIELDS,
                               dbm::Key_form::literal, ndeleted);
}

// Empty fields of value leave their columns unchanged, so a column cannot be blanked this way.
int DBM_archive_files_update(ARCHIVE_FILES spec, ARCHIVE_FILES value, int* nupdated) {
    return dbm::update_records(ARCHIVE_FILES_TABLE, "DBM_archive_files_update", &spec, NO_INT_FIELDS,
                               dbm::Key_form::pattern, &value, NO_INT_FIELDS, nupdated);
}

int DBM_archive_files_update_literal(ARCHIVE_FILES spec, ARCHIVE_FILES value, int* nupdated) {
    return dbm::update_records(ARCHIVE_FILES_TABLE, "DBM_archive_files_update", &spec, NO_INT_FIELDS,
                               dbm::Key_form::literal, &value, NO_INT_FIELDS, nupdated);
}
