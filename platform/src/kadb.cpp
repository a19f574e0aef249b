// kadb.cpp - the front of the database layer: query slots, the calls of
// trel_kadb.h, resolution of the items that name the database, the process's
// one connection, transactions and failure reporting. The database product
// sits behind the seam of kadb_backend.h.
#include "trel_kadb.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "kadb_backend.h"
#include "msg.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_test_hooks.h"

namespace kadb {

const char* const MORE_THAN_ONE_STATEMENT = "the statement text holds more than one statement";

bool same_name(const char* a, const std::string& b) {
    if (a == nullptr) return false;
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return a[i] == '\0' && i == b.size();
}

std::string shown_server(const std::string& server) {
    size_t scheme_end = server.find("://");
    return scheme_end == std::string::npos ? server : server.substr(0, scheme_end) + "://...";
}

bool parse_int(const char* text, int& value) {
    if (text == nullptr) return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace kadb

namespace {

const int DEFAULT_BUSY_TIMEOUT_MS = 5000;
const int DEFAULT_BUFFER_SIZE = 4096;

// One result binding: a column's value lands in `buffer` (text, `size` bytes)
// or in `number` (int).
struct Binding {
    std::string column;
    char* buffer = nullptr;
    size_t size = 0;
    int* number = nullptr;
    int index = -1;  // result column, known once the statement runs
};

// A query slot from tkadb_query_setup to kadb_close_query. `statement` is set
// while the statement runs and released as soon as it is done or fails.
struct Slot {
    bool in_use = false;
    std::string query_name;
    kadb_error_handler handler = nullptr;
    std::string server_item;
    std::string database_item;
    std::vector<Binding> bindings;
    std::vector<kadb::Param> params;
    std::string sql;
    std::string setup_error;  // first failure of the calls before the run
    std::string ended_why;  // why a running statement was ended from outside
    std::unique_ptr<kadb::Statement> statement;
    bool started = false;
    bool done = false;
    bool failed = false;
    long long record_count = 0;
};

// A database product the layer can talk to, chosen by the server item.
struct Backend {
    bool (*accepts)(const std::string& server);
    std::unique_ptr<kadb::Connection> (*open)(const std::string& server, const std::string& database,
                                              int busy_timeout_ms, std::string& error);
};

bool is_sqlite(const std::string& server) { return kadb::same_name("sqlite", server); }

// SQLite needs no server: the database item is the file.
std::unique_ptr<kadb::Connection> open_sqlite(const std::string&, const std::string& database, int busy_timeout_ms,
                                              std::string& error) {
    return kadb::open_sqlite(database, busy_timeout_ms, error);
}

const Backend BACKENDS[] = {
    {is_sqlite, open_sqlite},
    {kadb::is_postgresql_uri, kadb::open_postgresql},
};

struct Layer {
    // Declared first so that it is destroyed last, after the slots'
    // statements that belong to it.
    std::unique_ptr<kadb::Connection> connection;
    Slot slots[KADB_MAX_SLOTS];
    const Trel_env* env = nullptr;
    int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS;
    bool in_transaction = false;
    // The first statement that failed inside the open transaction,
    // "statement <query name> failed: <reason>", or "" while none has: kadb_commit then rolls
    // the transaction back instead of committing it.
    std::string failed_statement;
    std::string last_error;
    int injection_countdown = 0;  // see kadb_inject_failure
};

Layer& layer() {
    static Layer state;
    return state;
}

void note_failure(const std::string& label, const std::string& message) noexcept {
    try {
        layer().last_error = label + ": " + message;
    } catch (...) {
        // Out of memory while keeping the text: the status still tells.
    }
}

// Keeps the failure for kadb_last_error and hands it to `handler`, if any.
void report(int slot, const std::string& label, kadb_error_handler handler, const std::string& message) {
    note_failure(label, message);
    if (handler != nullptr) handler(slot, label.c_str(), message.c_str());
}

// Runs `body`, turning any exception into `on_failure` so that none crosses
// the C interface.
template <class Body>
int guarded(const char* operation, int on_failure, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        note_failure(operation, e.what());
    } catch (const Trel_exceptions& e) {
        note_failure(operation, e.str());
    } catch (...) {
        note_failure(operation, "unexpected failure");
    }
    return on_failure;
}

const char* const INJECTED_FAILURE_TEXT = "injected failure";

// True when the operation about to run is the one kadb_inject_failure named.
bool injected_failure() {
    int& countdown = layer().injection_countdown;
    return countdown > 0 && --countdown == 0;
}

std::string slot_text(int slot) { return "slot " + std::to_string(slot); }

// The slot numbered `slot`, or null (with the failure noted) when there is none.
Slot* slot_at(int slot, const char* operation) {
    if (slot < 1 || slot > KADB_MAX_SLOTS) {
        note_failure(operation, slot_text(slot) + " is not a query slot (1 to " + std::to_string(KADB_MAX_SLOTS) + ")");
        return nullptr;
    }
    return &layer().slots[slot - 1];
}

// The slot if it has been set up and its statement has not started yet:
// bindings, parameters and text may still be given. Otherwise notes the
// failure for kadb_last_error and returns null; the statement in hand, if
// any, is left as it is.
Slot* building_slot(int slot, const char* operation) {
    Slot* s = slot_at(slot, operation);
    if (s == nullptr) return nullptr;
    if (!s->in_use) {
        note_failure(operation, slot_text(slot) + " has no statement; call tkadb_query_setup first");
        return nullptr;
    }
    if (s->started) {
        note_failure(s->query_name, std::string(operation) + " after the statement started; set the slot up again");
        return nullptr;
    }
    return s;
}

// Keeps the first failure of the calls before the run; the run reports it.
int setup_failure(Slot& s, const std::string& message) {
    if (s.setup_error.empty()) s.setup_error = message;
    note_failure(s.query_name, message);
    return KADB_FAILED;
}

void end_statement(Slot& s) { s.statement.reset(); }

void reset_slot(Slot& s) {
    end_statement(s);
    s = Slot();
}

// Keeps the first statement failure of the open transaction, if one is open.
void mark_transaction_failed(const std::string& query_name, const std::string& message) noexcept {
    Layer& state = layer();
    if (!state.in_transaction || !state.failed_statement.empty()) return;
    try {
        state.failed_statement =
            (query_name.empty() ? std::string("a statement") : "statement " + query_name) + " failed: " + message;
    } catch (...) {
        state.failed_statement = "a statement failed";
    }
}

// Marks the slot's statement failed, and with it the open transaction, and
// reports `message`.
int fail(int slot, Slot& s, const std::string& message) {
    s.failed = true;
    end_statement(s);
    mark_transaction_failed(s.query_name, message);
    report(slot, s.query_name, s.handler, message);
    return KADB_FAILED;
}

// The value of a database item: the process environment first (an empty
// value counts as unset), then the resource file of the environment handed
// over with kadb_set_env.
bool resolve_item(const std::string& item, std::string& value, std::string& error) {
    const char* from_process = std::getenv(item.c_str());
    if (from_process != nullptr && *from_process != '\0') {
        value = from_process;
        return true;
    }
    const Trel_env* env = layer().env;
    if (env == nullptr) {
        error = "database item " + item +
                " is not set in the process environment, and no resource file was handed to the database layer";
        return false;
    }
    if (!env->has_res_item(item)) {
        error = "database item " + item + " is set neither in the process environment nor in the resource file " +
                env->resource_file();
        return false;
    }
    value = env->get_res_item(item);
    return true;
}

// Opens the process's connection unless it is open. A connection whose link
// to the server was lost is replaced, but only outside a transaction begun
// with kadb_begin: the statements of that transaction fail until
// kadb_rollback, so that none of them commits on a new connection.
bool connect(const std::string& server_item, const std::string& database_item, std::string& error) {
    Layer& state = layer();
    if (state.connection && state.connection->broken() && !state.in_transaction) state.connection.reset();
    if (state.connection) return true;
    std::string server;
    std::string database;
    if (!resolve_item(server_item, server, error) || !resolve_item(database_item, database, error)) return false;
    for (const Backend& backend : BACKENDS) {
        if (!backend.accepts(server)) continue;
        state.connection = backend.open(server, database, state.busy_timeout_ms, error);
        return state.connection != nullptr;
    }
    error = "unknown database server '" + kadb::shown_server(server) + "' in " + server_item +
            " (expected \"sqlite\" or a postgresql:// URI)";
    return false;
}

// Why a statement may not run now, or "" when it may: after the database
// has itself ended a transaction begun with kadb_begin (a failure of some
// kinds rolls it back), further statements would each commit on their own
// and leave half of a unit of work behind.
std::string transaction_state_error() {
    Layer& state = layer();
    if (!state.in_transaction || state.connection->in_transaction()) return std::string();
    return "the transaction begun with kadb_begin was rolled back by the database after a failure "
           "or a lost connection; call kadb_rollback";
}

bool find_columns(Slot& s, std::string& error) {
    if (!s.statement->returns_rows()) return true;
    for (Binding& binding : s.bindings) {
        binding.index = s.statement->column_index(binding.column);
        if (binding.index < 0) {
            error = "the result has no column '" + binding.column + "'";
            return false;
        }
    }
    return true;
}

// The environment variable naming the plan log (see trel_kadb.h).
const char* const PLAN_LOG_VARIABLE = "TREL_KADB_PLAN_LOG";

// `text` on one line: each line end becomes a blank.
std::string on_one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// Appends the slot's statement and the database's plan for it to the plan
// log, when TREL_KADB_PLAN_LOG names one. A diagnostic: a plan that cannot
// be taken is written as such, and a log that cannot be written is skipped;
// neither changes what the statement does.
void log_plan(const Slot& s) {
    const char* file = std::getenv(PLAN_LOG_VARIABLE);
    if (file == nullptr || *file == '\0') return;
    std::vector<std::string> lines;
    std::string error;
    std::string text = s.query_name + ": " + on_one_line(s.sql) + "\n";
    if (!layer().connection->plan(s.sql, s.params, lines, error)) text += "  (no plan: " + on_one_line(error) + ")\n";
    for (const std::string& line : lines) text += "  " + line + "\n";
    std::FILE* log = std::fopen(file, "a");
    if (log == nullptr) return;
    std::fputs(text.c_str(), log);
    std::fclose(log);
}

// Connects, prepares and binds the slot's statement. Returns "" when it
// runs, else why it cannot.
std::string start(Slot& s) {
    if (!s.setup_error.empty()) return s.setup_error;
    if (s.sql.empty()) return "no statement text was given with kadb_query";
    if (injected_failure()) return INJECTED_FAILURE_TEXT;
    std::string error;
    if (!connect(s.server_item, s.database_item, error)) return error;
    error = transaction_state_error();
    if (!error.empty()) return error;
    log_plan(s);
    s.statement = layer().connection->start(s.sql, s.params, error);
    if (!s.statement) return error.empty() ? "cannot prepare the statement" : error;
    if (!find_columns(s, error)) return error;
    return std::string();
}

// Copies the current row into the bound buffers. Every value is checked
// before any is written, so that a failed row leaves no half-filled record.
bool fill_row(Slot& s, std::string& error) {
    std::vector<std::string> texts(s.bindings.size());
    std::vector<int> numbers(s.bindings.size(), 0);
    for (size_t i = 0; i < s.bindings.size(); ++i) {
        const Binding& binding = s.bindings[i];
        if (binding.number != nullptr) {
            if (!s.statement->column_int(binding.index, numbers[i], error)) {
                error = "column '" + binding.column + "': " + error;
                return false;
            }
            continue;
        }
        bool is_null = false;
        texts[i] = s.statement->column_text(binding.index, is_null);
        if (texts[i].size() >= binding.size) {
            error = "the value of column '" + binding.column + "' has " + std::to_string(texts[i].size()) +
                    " characters and does not fit its buffer of " + std::to_string(binding.size) + " bytes";
            return false;
        }
    }
    for (size_t i = 0; i < s.bindings.size(); ++i) {
        const Binding& binding = s.bindings[i];
        if (binding.number != nullptr) {
            *binding.number = numbers[i];
        } else {
            std::memcpy(binding.buffer, texts[i].c_str(), texts[i].size() + 1);
        }
    }
    return true;
}

// Delivers the next result of a started statement.
int deliver(int slot, Slot& s) {
    std::string error;
    kadb::Step step = s.statement->next(error);
    if (step == kadb::Step::failed) return fail(slot, s, error);
    if (step == kadb::Step::row) {
        if (!fill_row(s, error)) return fail(slot, s, error);
        ++s.record_count;
        return 0;
    }
    bool returns_rows = s.statement->returns_rows();
    if (!returns_rows) s.record_count = s.statement->changes();
    s.done = true;
    end_statement(s);
    // A statement without rows has exactly one result: its completion.
    return returns_rows ? KADB_NO_MORE : 0;
}

// True when some slot's statement is running (started, not yet done).
bool statement_running(std::string& which) {
    Layer& state = layer();
    for (int i = 0; i < KADB_MAX_SLOTS; ++i) {
        if (state.slots[i].statement) {
            which = "query " + state.slots[i].query_name + " on " + slot_text(i + 1) + " is still running";
            return true;
        }
    }
    return false;
}

// Ends every running statement, which then reports `why` as its failure.
void end_running_statements(const std::string& why) {
    Layer& state = layer();
    for (Slot& s : state.slots) {
        if (!s.statement) continue;
        end_statement(s);
        s.ended_why = why;
    }
}

// Begins a transaction. A server may have closed an idle connection (a
// restart, an idle timeout) without the client knowing until now; as nothing
// of the transaction has run yet, one new connection is tried.
bool begin_on_live_connection(std::string& error) {
    Layer& state = layer();
    if (state.connection->begin(error)) return true;
    if (!state.connection->broken()) return false;
    state.connection.reset();
    return connect(KADB_SERVER_ITEM, KADB_DATABASE_ITEM, error) && state.connection->begin(error);
}

int transaction_failure(const char* operation, const std::string& message) {
    report(0, operation, trel_kadb_error_handler, message);
    return KADB_FAILED;
}

// The commit of a transaction in which a statement failed: nothing of it may
// be kept, as its caller may not have looked at every status. Rolls it back
// and fails, naming the first failed statement.
int roll_back_failed_transaction() {
    Layer& state = layer();
    std::string message = "the transaction was rolled back: its " + state.failed_statement;
    end_running_statements("the statement was ended by the rollback of its failed transaction");
    std::string error;
    if (state.connection->in_transaction() && !state.connection->rollback(error))
        message += "; the rollback failed too: " + error;
    state.in_transaction = false;
    state.failed_statement.clear();
    return transaction_failure("kadb_commit", message);
}

// Runs the catalog query of `kind` with `table` and `name`. Returns 1 when it
// gives a row, 0 when none, -1 with the reason in `error`.
int catalog_lookup(int kind, const std::string& table, const std::string& name, std::string& error) {
    const char* sql = layer().connection->catalog_query(kind);
    if (sql == nullptr) {
        error = "unknown kind " + std::to_string(kind) + " of schema object";
        return -1;
    }
    std::vector<kadb::Param> params(2);
    params[0].name = "table";
    params[0].text = table;
    params[1].name = "name";
    params[1].text = name;
    std::unique_ptr<kadb::Statement> statement = layer().connection->start(sql, params, error);
    if (!statement) return -1;
    kadb::Step step = statement->next(error);
    if (step == kadb::Step::failed) return -1;
    return step == kadb::Step::row ? 1 : 0;
}

}  // namespace

void trel_kadb_error_handler(int /*slot*/, const char* query_name, const char* message) {
    try {
        Msg msg("");
        msg << sev(Msg::E) << "Database error in " << (query_name ? query_name : "") << ": " << (message ? message : "")
            << endm;
    } catch (...) {
        // Called from the C interface: a failure to log must not escape.
    }
}

int tkadb_query_setup(int slot, const char* query_name, int /*n*/, int /*m*/, const char* server_item,
                      const char* database_item, kadb_error_handler handler) {
    return guarded("tkadb_query_setup", KADB_FAILED, [&] {
        Slot* s = slot_at(slot, "tkadb_query_setup");
        if (s == nullptr) return KADB_FAILED;
        reset_slot(*s);
        s->in_use = true;
        s->query_name = query_name ? query_name : "";
        s->handler = handler;
        s->server_item = server_item && *server_item ? server_item : KADB_SERVER_ITEM;
        s->database_item = database_item && *database_item ? database_item : KADB_DATABASE_ITEM;
        return 0;
    });
}

int kadb_bind_string(int slot, const char* column, char* buffer, int width) {
    return guarded("kadb_bind_string", KADB_FAILED, [&] {
        Slot* s = building_slot(slot, "kadb_bind_string");
        if (s == nullptr) return KADB_FAILED;
        if (column == nullptr || *column == '\0') return setup_failure(*s, "kadb_bind_string without a column name");
        if (buffer == nullptr) return setup_failure(*s, std::string("no buffer for column '") + column + "'");
        if (width < 0)
            return setup_failure(
                *s, std::string("negative width ") + std::to_string(width) + " for column '" + column + "'");
        Binding binding;
        binding.column = column;
        binding.buffer = buffer;
        binding.size = width == 0 ? DEFAULT_BUFFER_SIZE : static_cast<size_t>(width);
        s->bindings.push_back(binding);
        return 0;
    });
}

int kadb_bind_int(int slot, const char* column, int* value) {
    return guarded("kadb_bind_int", KADB_FAILED, [&] {
        Slot* s = building_slot(slot, "kadb_bind_int");
        if (s == nullptr) return KADB_FAILED;
        if (column == nullptr || *column == '\0') return setup_failure(*s, "kadb_bind_int without a column name");
        if (value == nullptr) return setup_failure(*s, std::string("no int for column '") + column + "'");
        Binding binding;
        binding.column = column;
        binding.number = value;
        s->bindings.push_back(binding);
        return 0;
    });
}

namespace {

// Adds or replaces the named input parameter `param` of the slot.
int add_param(int slot, const char* operation, const char* name, kadb::Param param) {
    Slot* s = building_slot(slot, operation);
    if (s == nullptr) return KADB_FAILED;
    if (name == nullptr || *name == '\0') return setup_failure(*s, std::string(operation) + " without a name");
    param.name = name;
    for (kadb::Param& existing : s->params) {
        if (existing.name == param.name) {
            existing = param;
            return 0;
        }
    }
    s->params.push_back(param);
    return 0;
}

}  // namespace

int kadb_string_param(int slot, const char* name, const char* value) {
    return guarded("kadb_string_param", KADB_FAILED, [&] {
        if (value == nullptr) {
            Slot* s = building_slot(slot, "kadb_string_param");
            if (s == nullptr) return KADB_FAILED;
            return setup_failure(*s, std::string("no value for parameter @") + (name ? name : ""));
        }
        kadb::Param param;
        param.text = value;
        return add_param(slot, "kadb_string_param", name, param);
    });
}

int kadb_int_param(int slot, const char* name, int value) {
    return guarded("kadb_int_param", KADB_FAILED, [&] {
        kadb::Param param;
        param.is_int = true;
        param.number = value;
        return add_param(slot, "kadb_int_param", name, param);
    });
}

int kadb_query(int slot, const char* text) {
    return guarded("kadb_query", KADB_FAILED, [&] {
        Slot* s = building_slot(slot, "kadb_query");
        if (s == nullptr) return KADB_FAILED;
        if (text == nullptr) return setup_failure(*s, "kadb_query without a text");
        s->sql += text;
        return 0;
    });
}

int tkadb_get_exec(int slot) {
    return guarded("tkadb_get_exec", KADB_FAILED, [&] {
        Slot* s = slot_at(slot, "tkadb_get_exec");
        if (s == nullptr) return KADB_FAILED;
        if (!s->in_use) {
            note_failure("tkadb_get_exec", slot_text(slot) + " has no statement; call tkadb_query_setup first");
            return KADB_FAILED;
        }
        if (s->failed) return KADB_FAILED;
        if (s->done) return KADB_NO_MORE;
        if (!s->started) {
            s->started = true;
            std::string error = start(*s);
            if (!error.empty()) return fail(slot, *s, error);
        }
        // Ended by kadb_rollback or kadb_disconnect while it ran.
        if (!s->statement) return fail(slot, *s, s->ended_why);
        return deliver(slot, *s);
    });
}

int kadb_record_count(int slot) {
    return guarded("kadb_record_count", 0, [&] {
        Slot* s = slot_at(slot, "kadb_record_count");
        if (s == nullptr) return 0;
        return s->record_count > 0x7fffffff ? 0x7fffffff : static_cast<int>(s->record_count);
    });
}

int kadb_close_query(int slot) {
    return guarded("kadb_close_query", KADB_FAILED, [&] {
        Slot* s = slot_at(slot, "kadb_close_query");
        if (s == nullptr) return KADB_FAILED;
        // The count stays readable after the close, until the next setup.
        long long count = s->record_count;
        reset_slot(*s);
        s->record_count = count;
        return 0;
    });
}

int kadb_refuse(int slot, const char* reason) {
    return guarded("kadb_refuse", KADB_FAILED, [&] {
        Slot* s = building_slot(slot, "kadb_refuse");
        if (s == nullptr) return KADB_FAILED;
        return setup_failure(*s, reason && *reason ? reason : "the statement was refused by its caller");
    });
}

int kadb_begin(void) {
    return guarded("kadb_begin", KADB_FAILED, [&] {
        Layer& state = layer();
        if (state.in_transaction) return transaction_failure("kadb_begin", "a transaction is already open");
        std::string error;
        if (statement_running(error))
            return transaction_failure("kadb_begin", error + "; close it before beginning a transaction");
        if (!connect(KADB_SERVER_ITEM, KADB_DATABASE_ITEM, error)) return transaction_failure("kadb_begin", error);
        if (injected_failure()) return transaction_failure("kadb_begin", INJECTED_FAILURE_TEXT);
        if (!begin_on_live_connection(error)) return transaction_failure("kadb_begin", error);
        state.in_transaction = true;
        state.failed_statement.clear();
        return 0;
    });
}

int kadb_hold(const char* name) {
    return guarded("kadb_hold", KADB_FAILED, [&] {
        Layer& state = layer();
        if (name == nullptr) return transaction_failure("kadb_hold", "no lock name given");
        std::string error;
        if (!connect(KADB_SERVER_ITEM, KADB_DATABASE_ITEM, error)) return transaction_failure("kadb_hold", error);
        if (injected_failure()) return transaction_failure("kadb_hold", INJECTED_FAILURE_TEXT);
        if (!state.connection->hold(name, error)) return transaction_failure("kadb_hold", error);
        return 0;
    });
}

int kadb_try_hold(const char* name) {
    return guarded("kadb_try_hold", KADB_FAILED, [&] {
        Layer& state = layer();
        if (name == nullptr) return transaction_failure("kadb_try_hold", "no lock name given");
        std::string error;
        if (!connect(KADB_SERVER_ITEM, KADB_DATABASE_ITEM, error)) return transaction_failure("kadb_try_hold", error);
        if (injected_failure()) return transaction_failure("kadb_try_hold", INJECTED_FAILURE_TEXT);
        int taken = state.connection->try_hold(name, error);
        if (taken < 0) return transaction_failure("kadb_try_hold", error);
        return taken == 1 ? 0 : KADB_HELD_ELSEWHERE;
    });
}

int kadb_schema_has(int kind, const char* table, const char* name) {
    return guarded("kadb_schema_has", KADB_FAILED, [&] {
        auto failure = [&](const std::string& message) {
            mark_transaction_failed("kadb_schema_has", message);
            return transaction_failure("kadb_schema_has", message);
        };
        if (kind != KADB_ANY_TABLE && name == nullptr) return failure("no object name given");
        if (kind == KADB_COLUMN && table == nullptr) return failure("no table given for the column");
        std::string error;
        if (statement_running(error)) return failure(error + "; close it before looking at the schema");
        if (!connect(KADB_SERVER_ITEM, KADB_DATABASE_ITEM, error)) return failure(error);
        error = transaction_state_error();
        if (!error.empty()) return failure(error);
        if (injected_failure()) return failure(INJECTED_FAILURE_TEXT);
        int found = catalog_lookup(kind, table ? table : "", name ? name : "", error);
        if (found < 0) return failure(error);
        return found;
    });
}

int kadb_release(const char* name) {
    return guarded("kadb_release", KADB_FAILED, [&] {
        Layer& state = layer();
        if (name == nullptr || !state.connection) return 0;
        state.connection->release(name);
        return 0;
    });
}

int kadb_commit(void) {
    return guarded("kadb_commit", KADB_FAILED, [&] {
        Layer& state = layer();
        if (!state.in_transaction) return transaction_failure("kadb_commit", "no transaction is open");
        if (!state.failed_statement.empty()) return roll_back_failed_transaction();
        std::string error;
        if (statement_running(error)) return transaction_failure("kadb_commit", error + "; close it before committing");
        error = transaction_state_error();
        if (!error.empty()) return transaction_failure("kadb_commit", error);
        if (injected_failure()) return transaction_failure("kadb_commit", INJECTED_FAILURE_TEXT);
        if (!state.connection->commit(error)) return transaction_failure("kadb_commit", error);
        state.in_transaction = false;
        return 0;
    });
}

int kadb_rollback(void) {
    return guarded("kadb_rollback", KADB_FAILED, [&] {
        Layer& state = layer();
        if (!state.in_transaction) return transaction_failure("kadb_rollback", "no transaction is open");
        end_running_statements("the statement was ended by kadb_rollback");
        std::string error;
        if (state.connection->in_transaction() && !state.connection->rollback(error))
            return transaction_failure("kadb_rollback", error);
        state.in_transaction = false;
        state.failed_statement.clear();
        return 0;
    });
}

int kadb_in_transaction(void) { return layer().in_transaction ? 1 : 0; }

void kadb_disconnect(void) {
    guarded("kadb_disconnect", 0, [&] {
        Layer& state = layer();
        end_running_statements("the statement was ended by kadb_disconnect");
        // Closing the connection rolls back an open transaction.
        state.connection.reset();
        state.in_transaction = false;
        state.failed_statement.clear();
        return 0;
    });
}

void kadb_set_busy_timeout(int milliseconds) {
    guarded("kadb_set_busy_timeout", 0, [&] {
        Layer& state = layer();
        state.busy_timeout_ms = milliseconds < 0 ? 0 : milliseconds;
        if (state.connection) state.connection->set_busy_timeout(state.busy_timeout_ms);
        return 0;
    });
}

const char* kadb_last_error(void) { return layer().last_error.c_str(); }

void kadb_inject_failure(int nth) { layer().injection_countdown = nth > 0 ? nth : 0; }

int kadb_injection_pending(void) { return layer().injection_countdown > 0 ? 1 : 0; }

void kadb_set_env(const Trel_env* env) { layer().env = env; }
