// dbm_conditions.h - statement building shared by the DBM_ record tables.
//
// A fixed-layout record (VAMS_ARCHIVE, ARCHIVE_FILES) is described by a table
// of its columns: name, place in the record and width. From that table one
// piece of code builds, for either record type, the select list, the result
// bindings, the key conditions of selection by example, the assignments of an
// update and the insert, and runs the cursor, delete and update operations.
// Every record value reaches the database as a bound parameter: the statement
// text holds only the fixed column names of the table and "@k_<column>"
// (key) or "@v_<column>" (value) parameter references.
//
// Case conversion is the caller's business: it converts the fields of its own
// copy of the record before handing it over, and the parameters point into
// that copy, so they stay valid for as long as the statement runs.
#ifndef DOLVAN_DBM_CONDITIONS_H
#define DOLVAN_DBM_CONDITIONS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dolvan_common.h"
#include "trel_kadb.h"
#include "trel_str.h"

namespace dbm {

// Status of an operation refused because a text field of its record is not
// terminated within its width (the value does not fit its field).
constexpr int BAD_FIELD_STATUS = -2;

// One column of a record table, named like the record field that mirrors it.
struct Column {
    const char* name;
    const char* key_param;  // parameter of the key condition
    const char* value_param;  // parameter of an assigned or inserted value
    std::size_t offset;  // of the field in the record
    std::size_t width;  // text field size in bytes, terminator included
    bool is_int;  // an int field instead of a text field
};

#define DBM_TEXT_COLUMN(Record, field) \
    { #field, "k_" #field, "v_" #field, offsetof(Record, field), sizeof(((Record*)nullptr)->field), false }
#define DBM_INT_COLUMN(Record, field) \
    { #field, "k_" #field, "v_" #field, offsetof(Record, field), sizeof(int), true }

// How a table's key fields are compared with their columns: `equal` is exact
// equality; `like` ignores letter case, and a key value may be an SQL LIKE
// pattern (see Key_form).
enum class Match { equal, like };

// How the key values of a `like` table are read: as LIKE patterns, in which
// "%" and "_" are wildcards (what a caller asks for on purpose), or as
// literal values, in which every character stands for itself (the keys that
// are built from a dataset's own values, which may hold "%" or "_").
enum class Key_form { pattern, literal };

// A table with its columns in table order.
struct Table {
    const char* name;
    const Column* columns;
    std::size_t count;
    Match match;
};

inline const char* text_field(const Column& column, const void* record) {
    return static_cast<const char*>(record) + column.offset;
}

inline char* text_field(const Column& column, void* record) { return static_cast<char*>(record) + column.offset; }

inline int int_field(const Column& column, const void* record) {
    int value = 0;
    std::memcpy(&value, static_cast<const char*>(record) + column.offset, sizeof value);
    return value;
}

// The first text column of `table` whose field in `record` holds no
// terminator within its width, or null when every text field is terminated.
inline const Column* unterminated_field(const Table& table, const void* record) {
    for (std::size_t i = 0; i < table.count; ++i) {
        const Column& column = table.columns[i];
        if (!column.is_int && std::memchr(text_field(column, record), '\0', column.width) == nullptr) return &column;
    }
    return nullptr;
}

// Refuses the statement being built on the slot (set up under the
// operation's query name) because of `column`: the layer fails its run as any failed statement,
// through the platform's error handler, kept for kadb_last_error and marking
// an open transaction failed. Returns BAD_FIELD_STATUS.
inline int report_bad_field(const Column& column) {
    std::string message = "value of field " + std::string(column.name) + " does not fit its " +
                          std::to_string(column.width) + " bytes (no terminator)";
    kadb_refuse(QUERY_SLOT, message.c_str());
    tkadb_get_exec(QUERY_SLOT);
    return BAD_FIELD_STATUS;
}

// Copies the text field `src` (width bytes, possibly unterminated) into
// `dst` of the same width, cut to width - 1 characters and always terminated.
inline void copy_text_field(char* dst, const char* src, std::size_t width) {
    const void* end = std::memchr(src, '\0', width);
    std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - src) : width - 1;
    std::memcpy(dst, src, length);
    dst[length] = '\0';
}

// Upper-cases, in place with STR_upper_c, the text field `field` of `width`
// bytes; an unterminated field is left alone (it is refused later).
inline void upper_field(char* field, std::size_t width) {
    if (std::memchr(field, '\0', width) != nullptr) STR_upper_c(field, field);
}

// "a, b, c": the columns of `table` in table order.
inline std::string column_list(const Table& table) {
    std::string list;
    for (std::size_t i = 0; i < table.count; ++i) {
        if (i > 0) list += ", ";
        list += table.columns[i].name;
    }
    return list;
}

// Binds every column of `table` as a result column to its field in `row`,
// text columns with their field width, so that the layer never writes past
// a field (it refuses a row whose value does not fit).
inline void bind_results(const Table& table, void* row) {
    for (std::size_t i = 0; i < table.count; ++i) {
        const Column& column = table.columns[i];
        char* field = static_cast<char*>(row) + column.offset;
        if (column.is_int)
            kadb_bind_int(QUERY_SLOT, column.name, reinterpret_cast<int*>(field));
        else
            kadb_bind_string(QUERY_SLOT, column.name, field, static_cast<int>(column.width));
    }
}

// The LIKE wildcards: a key value of a `like` table without them matches as
// a case-blind equality.
constexpr const char* LIKE_WILDCARDS = "%_";

// The condition that `column` matches its key parameter in `table`.
//
// A `like` key value is compared as lower(column) = lower(@key) unless it is
// a pattern holding a wildcard. That is what LIKE means for such a value on
// both backends (each folds ASCII letter case as its lower() does: SQLite's
// LIKE and lower() both fold ASCII only, PostgreSQL's ILIKE folds through
// lower()), and unlike LIKE it is served by the expression index
// archive_files_key on both: PostgreSQL's ILIKE is never served by a b-tree,
// and SQLite's LIKE only by an index in its NOCASE collation, as a prefix
// range on the first column. A wildcard pattern keeps LIKE, served through
// the key's other, literal fields.
inline std::string key_term(const Table& table, const Column& column, const char* value, Key_form form) {
    const std::string param = std::string("@") + column.key_param;
    if (table.match == Match::equal || column.is_int) return std::string(column.name) + " = " + param;
    if (form == Key_form::pattern && std::strpbrk(value, LIKE_WILDCARDS) != nullptr)
        return std::string(column.name) + " like " + param;
    return "lower(" + std::string(column.name) + ") = lower(" + param + ")";
}

// Binds the fields of `record` that take part (non-empty text fields, and
// int fields when `ints_present`) under the key or value parameter names and
// returns their terms joined by `separator`: text columns in table order,
// then int columns. `key` selects conditions (compared as key_term says,
// with key values read as `form`) over assignments ("column = @v_column").
// "" when no field takes part.
inline std::string bound_terms(const Table& table, const void* record, bool ints_present, bool key, Key_form form,
                               const char* separator) {
    std::string text_terms;
    std::string int_terms;
    for (std::size_t i = 0; i < table.count; ++i) {
        const Column& column = table.columns[i];
        std::string* terms = column.is_int ? &int_terms : &text_terms;
        const char* text = "";
        if (column.is_int) {
            if (!ints_present) continue;
            kadb_int_param(QUERY_SLOT, key ? column.key_param : column.value_param, int_field(column, record));
        } else {
            text = text_field(column, record);
            if (text[0] == '\0') continue;
            kadb_string_param(QUERY_SLOT, key ? column.key_param : column.value_param, text);
        }
        if (!terms->empty()) *terms += separator;
        *terms += key ? key_term(table, column, text, form) : std::string(column.name) + " = @" + column.value_param;
    }
    if (text_terms.empty() || int_terms.empty()) return text_terms + int_terms;
    return text_terms + separator + int_terms;
}

// Key conditions of `key`, its values read as `form`, bound: "" when the key
// yields none.
inline std::string key_conditions(const Table& table, const void* key, bool ints_present, Key_form form) {
    return bound_terms(table, key, ints_present, true, form, " and ");
}

// Assignments of `value`, bound: "" when nothing is to be assigned.
inline std::string assignments(const Table& table, const void* value, bool ints_present) {
    return bound_terms(table, value, ints_present, false, Key_form::literal, ", ");
}

// Prepares the query slot for `query_name` with the platform's error handler.
inline void setup_query(const char* query_name) {
    tkadb_query_setup(QUERY_SLOT, query_name, 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, trel_kadb_error_handler);
}

// Runs the statement on the slot until no result is left; returns the status
// that ended the loop (KADB_NO_MORE after a run, KADB_FAILED on failure).
inline int run_to_end() {
    int status = 0;
    while ((status = tkadb_get_exec(QUERY_SLOT)) == 0) {
    }
    return status;
}

// Inserts `record` as one row of `table`, every column bound as a value.
// Returns the status of the one tkadb_get_exec (0: inserted), or
// BAD_FIELD_STATUS when a text field is unterminated (nothing inserted).
inline int insert_record(const Table& table, const char* query_name, const void* record) {
    setup_query(query_name);
    if (const Column* bad = unterminated_field(table, record)) {
        int status = report_bad_field(*bad);
        kadb_close_query(QUERY_SLOT);
        return status;
    }
    std::string values;
    for (std::size_t i = 0; i < table.count; ++i) {
        const Column& column = table.columns[i];
        if (column.is_int)
            kadb_int_param(QUERY_SLOT, column.value_param, int_field(column, record));
        else
            kadb_string_param(QUERY_SLOT, column.value_param, text_field(column, record));
        values += std::string(i > 0 ? ", @" : "@") + column.value_param;
    }
    std::string statement =
        "insert into " + std::string(table.name) + " (" + column_list(table) + ") values (" + values + ")";
    kadb_query(QUERY_SLOT, statement.c_str());
    int status = tkadb_get_exec(QUERY_SLOT);
    kadb_close_query(QUERY_SLOT);
    return status;
}

// Deletes the rows of `table` matching `key`, its values read as `form`;
// *ndeleted receives the count. A key without conditions passes no
// statement: count 0, KADB_NO_MORE. Returns the status that ended the run,
// or BAD_FIELD_STATUS.
inline int delete_records(const Table& table, const char* query_name, const void* key, bool ints_present, Key_form form,
                          int* ndeleted) {
    setup_query(query_name);
    *ndeleted = 0;
    if (const Column* bad = unterminated_field(table, key)) {
        int status = report_bad_field(*bad);
        kadb_close_query(QUERY_SLOT);
        return status;
    }
    std::string conditions = key_conditions(table, key, ints_present, form);
    if (conditions.empty()) {
        kadb_close_query(QUERY_SLOT);
        return KADB_NO_MORE;
    }
    std::string statement = "delete from " + std::string(table.name) + " where " + conditions;
    kadb_query(QUERY_SLOT, statement.c_str());
    int status = run_to_end();
    kadb_close_query(QUERY_SLOT);
    *ndeleted = kadb_record_count(QUERY_SLOT);
    return status;
}

// Sets, in the rows of `table` matching `spec` (its values read as `form`),
// the fields of `value` that take part; *nupdated receives the count. No
// condition or no assignment passes no statement: count 0, KADB_NO_MORE.
// Returns the status that ended the run, or BAD_FIELD_STATUS.
inline int update_records(const Table& table, const char* query_name, const void* spec, bool spec_ints, Key_form form,
                          const void* value, bool value_ints, int* nupdated) {
    setup_query(query_name);
    *nupdated = 0;
    const Column* bad = unterminated_field(table, spec);
    if (bad == nullptr) bad = unterminated_field(table, value);
    if (bad != nullptr) {
        int status = report_bad_field(*bad);
        kadb_close_query(QUERY_SLOT);
        return status;
    }
    std::string sets = assignments(table, value, value_ints);
    std::string conditions = key_conditions(table, spec, spec_ints, form);
    if (conditions.empty() || sets.empty()) {
        kadb_close_query(QUERY_SLOT);
        return KADB_NO_MORE;
    }
    std::string statement = "update " + std::string(table.name) + " set " + sets + " where " + conditions;
    kadb_query(QUERY_SLOT, statement.c_str());
    int status = run_to_end();
    kadb_close_query(QUERY_SLOT);
    *nupdated = kadb_record_count(QUERY_SLOT);
    return status;
}

// Cursor context of a selection by example over records of type Record.
// `key` is the cursor's own copy of the key, which the bound key parameters
// point into until the statement has ended.
template <class Record>
struct Cursor {
    int connection;
    Record req;
    Record key;
    int refused_status;  // non-zero: the key was refused, no statement runs
};

// Opens a cursor over the rows of `table` matching `key` (already case
// converted by the caller, its values read as `form`) and stores its handle
// in *handle, even on failure. Returns the status of kadb_query, or
// BAD_FIELD_STATUS for a refused key. A key without conditions selects every
// row.
template <class Record>
int open_cursor(const Table& table, const char* query_name, const Record& key, bool ints_present, Key_form form,
                std::intptr_t* handle) {
    Cursor<Record>* cursor = new Cursor<Record>();
    cursor->connection = QUERY_SLOT;
    cursor->key = key;
    *handle = reinterpret_cast<std::intptr_t>(cursor);
    setup_query(query_name);
    if (const Column* bad = unterminated_field(table, &cursor->key)) {
        cursor->refused_status = report_bad_field(*bad);
        return cursor->refused_status;
    }
    bind_results(table, &cursor->req);
    std::string statement = "select " + column_list(table) + " from " + table.name;
    std::string conditions = key_conditions(table, &cursor->key, ints_present, form);
    if (!conditions.empty()) statement += " where " + conditions;
    return kadb_query(QUERY_SLOT, statement.c_str());
}

// Fetches the next row of the cursor `handle` into its row buffer, lets
// `adjust` (may be null) convert the buffer, and copies it into *row whatever
// the status. Returns 0 for a delivered row, else the non-zero status.
template <class Record>
int fetch_cursor(std::intptr_t handle, Record* row, void (*adjust)(Record*)) {
    Cursor<Record>* cursor = reinterpret_cast<Cursor<Record>*>(handle);
    if (cursor == nullptr) return KADB_FAILED;
    int status = cursor->refused_status != 0 ? cursor->refused_status : tkadb_get_exec(cursor->connection);
    if (adjust != nullptr) adjust(&cursor->req);
    *row = cursor->req;
    return status;
}

// Ends the cursor *handle (nothing when it is 0) and sets *handle to 0.
template <class Record>
void close_cursor(std::intptr_t* handle) {
    Cursor<Record>* cursor = reinterpret_cast<Cursor<Record>*>(*handle);
    if (cursor != nullptr) {
        kadb_close_query(cursor->connection);
        delete cursor;
    }
    *handle = 0;
}

}  // namespace dbm

#endif
