// dolvan_schema.cpp - the schema this version needs: checked, upgraded, required at start-up.
#include "dolvan_schema.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "dolvan_common.h"
#include "dolvan_schema_sql.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

namespace {

using Failure = Bad_val<std::string>;

// The entry of every failure thrown here.
const char* const SCHEMA_ENTRY = "schema";

// The six tables of the records: the archive's, not this host's.
const char* const RECORD_TABLES[] = {"archive_class_map", "valid_extensions", "vams_archive",
                                     "archive_files",     "qoarchives",       "request_members"};

const char* const SETTINGS_TABLE = "dolvan_settings";
const char* const VERSION_SETTING = "schema_version";
const char* const READ_VERSION = "SELECT value FROM dolvan_settings WHERE setting = @setting";
// Wide enough for the value column (255 characters).
const int VALUE_SIZE = 256;

// Two upgrades at once would both find an object missing and both create it.
const char* const UPGRADE_LOCK = "dolvan_schema_upgrade";

// One statement of the schema and the object it creates.
struct Schema_statement {
    enum class Kind { table, index, version };
    Kind kind = Kind::table;
    std::string name;  // the table's or the index's
    std::string table;  // an index's table
    std::vector<std::string> columns;  // a table's, in lower case
    std::string sql;  // the statement, blanks collapsed, without its ";"
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// `text` with each "--" comment removed and every run of blanks (line breaks
// included) made one space.
std::string without_comments(const std::string& text) {
    std::string out;
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "--") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
        }
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += text[i];
    }
    return out;
}

[[noreturn]] void unreadable(const std::string& statement, const std::string& why) {
    throw Failure(SCHEMA_ENTRY,
                  "the schema compiled into dolvan has a statement it cannot read (" + why + "): " + statement);
}

// The word of `sql` from `at` to the next blank or "(", or "".
std::string word_at(const std::string& sql, std::size_t at) {
    const std::size_t end = sql.find_first_of(" (", at);
    return sql.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The columns of a table from the body of its CREATE TABLE: the first word
// of each item between the outer parentheses that is no constraint.
std::vector<std::string> table_columns(const std::string& sql) {
    const std::size_t open = sql.find('(');
    const std::size_t close = sql.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) unreadable(sql, "no column list");
    std::vector<std::string> columns;
    int depth = 0;
    std::size_t item = open + 1;
    for (std::size_t i = open + 1; i <= close; ++i) {
        if (sql[i] == '(') ++depth;
        if (sql[i] == ')' && depth > 0) {
            --depth;
            continue;
        }
        if (depth > 0 || (sql[i] != ',' && i != close)) continue;
        std::string first = word_at(sql, sql.find_first_not_of(' ', item));
        const std::string keyword = upper(first);
        bool constraint = keyword == "UNIQUE" || keyword == "PRIMARY" || keyword == "CONSTRAINT" ||
                          keyword == "CHECK" || keyword == "FOREIGN";
        if (!constraint) columns.push_back(lower(first));
        item = i + 1;
    }
    if (columns.empty()) unreadable(sql, "no column");
    return columns;
}

// Reads one statement (comments removed, blanks collapsed).
Schema_statement read_statement(const std::string& sql) {
    static const std::string CREATE_TABLE = "CREATE TABLE IF NOT EXISTS ";
    static const std::string CREATE_INDEX = "CREATE INDEX IF NOT EXISTS ";
    static const std::string RECORD_VERSION = "INSERT INTO DOLVAN_SETTINGS ";
    const std::string head = upper(sql.substr(0, 64));
    Schema_statement statement;
    statement.sql = sql;
    if (head.compare(0, CREATE_TABLE.size(), CREATE_TABLE) == 0) {
        statement.kind = Schema_statement::Kind::table;
        statement.name = lower(word_at(sql, CREATE_TABLE.size()));
        statement.columns = table_columns(sql);
    } else if (head.compare(0, CREATE_INDEX.size(), CREATE_INDEX) == 0) {
        statement.kind = Schema_statement::Kind::index;
        statement.name = lower(word_at(sql, CREATE_INDEX.size()));
        const std::size_t on = upper(sql).find(" ON ", CREATE_INDEX.size());
        if (on == std::string::npos) unreadable(sql, "an index without ON <table>");
        statement.table = lower(word_at(sql, on + 4));
    } else if (head.compare(0, RECORD_VERSION.size(), RECORD_VERSION) == 0) {
        statement.kind = Schema_statement::Kind::version;
    } else {
        unreadable(sql, "neither CREATE TABLE IF NOT EXISTS, CREATE INDEX IF NOT EXISTS nor the version record");
    }
    if (statement.kind != Schema_statement::Kind::version && statement.name.empty()) unreadable(sql, "no name");
    return statement;
}

// The statements of the compiled-in schema, in its order; read once.
const std::vector<Schema_statement>& schema() {
    static const std::vector<Schema_statement> statements = [] {
        std::vector<Schema_statement> read;
        const std::string text = without_comments(SCHEMA_SQL);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            std::string sql = text.substr(start, end - start);
            sql.erase(0, sql.find_first_not_of(' '));
            sql.erase(sql.find_last_not_of(' ') + 1);
            if (!sql.empty()) read.push_back(read_statement(sql));
            start = end + 1;
        }
        return read;
    }();
    return statements;
}

bool is_record_table(const std::string& name) {
    return std::find(std::begin(RECORD_TABLES), std::end(RECORD_TABLES), name) != std::end(RECORD_TABLES);
}

// Whether the database holds the object (kadb_schema_has). Throws Failure
// naming what was looked for and the database's reason.
bool holds(int kind, const std::string& table, const std::string& name, const std::string& what) {
    const int found = kadb_schema_has(kind, table.c_str(), name.c_str());
    if (found == KADB_FAILED)
        throw Failure(SCHEMA_ENTRY, "cannot find out whether the database holds " + what + ": " + kadb_last_error());
    return found == 1;
}

// The version the database records (see Dolvan_schema_state).
int recorded_version() {
    if (!holds(KADB_TABLE, "", SETTINGS_TABLE, std::string("the table ") + SETTINGS_TABLE)) return 0;
    char value[VALUE_SIZE] = "";
    tkadb_query_setup(QUERY_SLOT, "dolvan_schema_version", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
    kadb_bind_string(QUERY_SLOT, "value", value, VALUE_SIZE);
    kadb_string_param(QUERY_SLOT, "setting", VERSION_SETTING);
    kadb_query(QUERY_SLOT, READ_VERSION);
    const int status = tkadb_get_exec(QUERY_SLOT);
    const std::string reason = status == KADB_FAILED ? kadb_last_error() : "";
    kadb_close_query(QUERY_SLOT);
    if (status == KADB_FAILED) throw Failure(SCHEMA_ENTRY, "cannot read the schema version of the database: " + reason);
    if (status != 0) return 0;
    char* end = nullptr;
    const long version = std::strtol(value, &end, 10);
    return end != value && *end == '\0' && version > 0 && version < 1000000 ? static_cast<int>(version) : -1;
}

// What the database holds of the schema, and which statements of it an
// upgrade runs (needed[i] for schema()[i]).
struct Survey {
    Dolvan_schema_state state;
    std::vector<bool> needed;
};

// A table: missing (an upgrade creates it), or, for a table of the records
// beside other tables, refused; a table that is there must have every column.
bool survey_table(const Schema_statement& table, Dolvan_schema_state& state) {
    if (!holds(KADB_TABLE, "", table.name, "the table " + table.name)) {
        if (is_record_table(table.name) && !state.empty) {
            state.refused.push_back("table " + table.name +
                                    " of the archive's records (created only in a database without tables)");
            return false;
        }
        state.missing.push_back("table " + table.name);
        return true;
    }
    for (const std::string& column : table.columns) {
        if (!holds(KADB_COLUMN, table.name, column, "the column " + column + " of the table " + table.name))
            state.refused.push_back("column " + column + " of table " + table.name);
    }
    return false;
}

bool survey_version(Dolvan_schema_state& state) {
    state.recorded_version = recorded_version();
    const std::string wanted = "schema version " + std::to_string(SCHEMA_VERSION) + " in " + SETTINGS_TABLE;
    if (state.recorded_version == SCHEMA_VERSION) return false;
    if (state.recorded_version < 0) {
        state.refused.push_back(std::string(VERSION_SETTING) + " of " + SETTINGS_TABLE + " is no version number");
        return false;
    }
    if (state.recorded_version > SCHEMA_VERSION) {
        state.refused.push_back("schema version " + std::to_string(state.recorded_version) +
                                " recorded, newer than version " + std::to_string(SCHEMA_VERSION) + " of this dolvan");
        return false;
    }
    state.missing.push_back(state.recorded_version == 0
                                ? wanted
                                : wanted + " (it records version " + std::to_string(state.recorded_version) + ")");
    return true;
}

Survey survey() {
    Survey found;
    found.state.empty = !holds(KADB_ANY_TABLE, "", "", "any table");
    for (const Schema_statement& statement : schema()) {
        bool needed = false;
        switch (statement.kind) {
            case Schema_statement::Kind::table: needed = survey_table(statement, found.state); break;
            case Schema_statement::Kind::index:
                needed = !holds(KADB_INDEX, "", statement.name, "the index " + statement.name);
                if (needed) found.state.missing.push_back("index " + statement.name + " on " + statement.table);
                break;
            case Schema_statement::Kind::version: needed = survey_version(found.state); break;
        }
        found.needed.push_back(needed);
    }
    return found;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Holds the upgrade's lock and, once begun, its transaction, and lets go of
// both (rolling back what was not committed) however the upgrade ends.
class Upgrade_guard {
public:
    Upgrade_guard() {
        if (kadb_hold(UPGRADE_LOCK) != 0)
            throw Failure(SCHEMA_ENTRY,
                          std::string("cannot take the lock of the schema upgrade: ") + kadb_last_error());
    }
    ~Upgrade_guard() {
        if (kadb_in_transaction()) kadb_rollback();
        kadb_release(UPGRADE_LOCK);
    }
    Upgrade_guard(const Upgrade_guard&) = delete;
    Upgrade_guard& operator=(const Upgrade_guard&) = delete;
};

// Runs one statement of the schema in the open transaction. Throws Failure
// naming it and the database's reason.
void run_statement(const Schema_statement& statement) {
    const std::string query_name = "dolvan_schema_" + (statement.name.empty() ? VERSION_SETTING : statement.name);
    tkadb_query_setup(QUERY_SLOT, query_name.c_str(), 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
    kadb_query(QUERY_SLOT, statement.sql.c_str());
    const int status = tkadb_get_exec(QUERY_SLOT);
    const std::string reason = status == KADB_FAILED ? kadb_last_error() : "";
    kadb_close_query(QUERY_SLOT);
    if (status == KADB_FAILED) throw Failure(SCHEMA_ENTRY, "the upgrade failed and changed nothing: " + reason);
}

[[noreturn]] void throw_text(const std::string& text) { throw Failure(SCHEMA_ENTRY, text); }

}  // namespace

int dolvan_schema_version() { return SCHEMA_VERSION; }

Dolvan_schema_state dolvan_check_schema() { return survey().state; }

Dolvan_schema_state dolvan_upgrade_schema() {
    const std::vector<Schema_statement>& statements = schema();
    Upgrade_guard guard;
    // Surveyed under the lock, so that no other upgrade creates anything
    // between the survey and the transaction.
    Survey found = survey();
    if (!found.state.refused.empty())
        throw Failure(SCHEMA_ENTRY, "dolvan db upgrade cannot bring the database to schema version " +
                                        std::to_string(SCHEMA_VERSION) +
                                        " and changed nothing: " + joined(found.state.refused));
    if (found.state.missing.empty()) return found.state;
    if (kadb_begin() != 0)
        throw Failure(SCHEMA_ENTRY, std::string("cannot begin the upgrade's transaction: ") + kadb_last_error());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        if (found.needed[i]) run_statement(statements[i]);
    }
    if (kadb_commit() != 0)
        throw Failure(SCHEMA_ENTRY, std::string("the upgrade failed and changed nothing: ") + kadb_last_error());
    return found.state;
}

void dolvan_require_schema(const std::string& resource_file) {
    if (recorded_version() == SCHEMA_VERSION) return;
    const Dolvan_schema_state state = dolvan_check_schema();
    if (state.complete()) return;
    const std::string version = std::to_string(SCHEMA_VERSION);
    const std::string upgrade = "dolvan db upgrade --resource " + resource_file;
    if (state.recorded_version > SCHEMA_VERSION)
        throw_text("the database records schema version " + std::to_string(state.recorded_version) +
                   ", newer than version " + version + " of this dolvan: run a dolvan of that version (" + upgrade +
                   " never lowers it)");
    std::string text = "the database lacks what this dolvan needs (schema version " + version + "): ";
    if (state.refused.empty()) throw_text(text + joined(state.missing) + "; run " + upgrade);
    if (!state.missing.empty()) text += joined(state.missing) + "; beyond that ";
    throw_text(text + "no upgrade mends " + joined(state.refused) + "; " + upgrade +
               " creates the rest once that is mended");
}
