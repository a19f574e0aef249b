// msg.cpp - the platform's message stream: formatting, report level, log
// destination and the capture sink.
#include "msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <strings.h>
#include <utility>

namespace {

// Process-wide output state. The platform runs in one thread, so no lock.
struct Msg_output {
    Msg::Sink sink;
    int level = Msg::I;
    // The TREL_REPORT_LEVEL text last seen; a change of the variable takes
    // over from whatever level was set before (the newest setting wins).
    std::string seen_env_level;
    FILE* log_file = nullptr;  // null: standard error
    std::string context;  // carried by every message; "" for none
    int console_level = 0;  // 0: no console
    Msg::Console_writer console_write;  // empty: standard error
};

// Never destroyed, so a Msg that outlives the other statics at exit can still
// emit its last message.
Msg_output& output() {
    static Msg_output* state = new Msg_output;
    return *state;
}

struct Level_name {
    const char* name;
    int level;
};

const Level_name LEVEL_NAMES[] = {
    {"debug", Msg::D}, {"info", Msg::I}, {"warning", Msg::W}, {"error", Msg::E}, {"fatal", Msg::F},
};

// Parses a report level: a severity name (any case) or a decimal number.
// Returns false when `text` is neither.
bool parse_level(const std::string& text, int& level) {
    for (const Level_name& entry : LEVEL_NAMES) {
        if (strcasecmp(text.c_str(), entry.name) == 0) {
            level = entry.level;
            return true;
        }
    }
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 1000000) return false;
    level = static_cast<int>(value);
    return true;
}

// Applies TREL_REPORT_LEVEL when it changed since it was last looked at. An
// unusable value is reported once on standard error and leaves the level alone.
void follow_environment_level() {
    Msg_output& state = output();
    const char* env = std::getenv("TREL_REPORT_LEVEL");
    std::string text = env ? env : "";
    if (text == state.seen_env_level) return;
    state.seen_env_level = text;
    if (text.empty()) return;
    int level = 0;
    if (parse_level(text, level)) {
        state.level = level;
        return;
    }
    std::fprintf(
        stderr, "TREL_REPORT_LEVEL: unknown report level \"%s\" (use debug, info, warning, error, fatal or a number)\n",
        text.c_str());
}

// UTC time stamp with milliseconds, "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string time_stamp() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char seconds[32];
    std::strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &parts);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s.%03dZ", seconds, static_cast<int>(now.tv_nsec / 1000000));
    return buffer;
}

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when
// the byte there does not start one (overlong forms, surrogates and values
// past U+10FFFF are not valid).
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned long value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

void append_hex_byte(std::string& out, unsigned char byte) {
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(byte));
    out += code;
}

// The escaped form of `text` (see msg_escape); `keep_newline` keeps line breaks.
std::string escape_text(const std::string& text, bool keep_newline) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' && keep_newline) {
            out += '\n';
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            append_hex_byte(out, c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t length = utf8_sequence_length(text, i)) {
            out.append(text, i, length);
            i += length;
        } else {
            append_hex_byte(out, c);
            ++i;
        }
    }
    return out;
}

// A type that only repeats the severity's name ("ERROR [ERROR]") says
// nothing and is left out of the line.
bool shows_type(const Msg_record& record) {
    return !record.type.empty() && record.type != Msg::severity_name(record.severity);
}

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// The lines of one message: the first carries the prefix, each following line
// of the text is indented to the text's column. A final line break adds no
// empty line.
std::string format_message(const std::string& caller, const Msg_record& record) {
    std::string prefix = time_stamp() + " " + Msg::severity_name(record.severity);
    if (shows_type(record)) prefix += " [" + escape_text(record.type, false) + "]";
    if (!record.context.empty()) prefix += " [" + escape_text(record.context, false) + "]";
    if (!caller.empty()) prefix += " " + escape_text(caller, false) + ":";
    prefix += " ";
    const std::string text = escape_text(record.text, true);
    std::string out = prefix;
    const std::string indent(prefix.size(), ' ');
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out += c;
        if (c == '\n' && i + 1 < text.size()) out += indent;
    }
    if (out.back() != '\n') out += '\n';
    return out;
}

void write_stream(FILE* stream, const std::string& lines) {
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fflush(stream);
}

// Writes one message to the log and to the console, each when it is shown
// there; a log that is standard error gives way to the console.
void write_message(const std::string& caller, const Msg_record& record) {
    Msg_output& state = output();
    const bool console = state.console_level > 0 && Msg::console_rank(record) >= state.console_level;
    const bool log = record.severity >= Msg::report_level() && (state.log_file || state.console_level == 0);
    if (!console && !log) return;
    const std::string lines = format_message(caller, record);
    if (log) write_stream(state.log_file ? state.log_file : stderr, lines);
    if (!console) return;
    if (state.console_write)
        state.console_write(lines);
    else
        write_stream(stderr, lines);
}

}  // namespace

Msg::Msg(const std::string& caller)
    : _caller(caller), _severity(DEFAULT_SEVERITY), _kind(Msg_kind::ordinary), _started(false) {}

// An unfinished message is emitted rather than lost; nothing may escape a destructor.
Msg::~Msg() {
    if (!_started) return;
    try {
        end_message();
    } catch (...) {
    }
}

Msg& Msg::operator<<(const char* text) {
    _started = true;
    _text += text ? text : "(null)";
    return *this;
}

Msg& Msg::operator<<(const std::string& text) {
    _started = true;
    _text += text;
    return *this;
}

Msg& Msg::operator<<(char c) {
    _started = true;
    _text += c;
    return *this;
}

Msg& Msg::operator<<(int value) { return *this << std::to_string(value); }
Msg& Msg::operator<<(unsigned value) { return *this << std::to_string(value); }
Msg& Msg::operator<<(long value) { return *this << std::to_string(value); }
Msg& Msg::operator<<(unsigned long value) { return *this << std::to_string(value); }
Msg& Msg::operator<<(long long value) { return *this << std::to_string(value); }
Msg& Msg::operator<<(unsigned long long value) { return *this << std::to_string(value); }

Msg& Msg::operator<<(double value) {
    std::ostringstream text;
    text << value;
    return *this << text.str();
}

Msg& Msg::operator<<(Msg& (*manipulator)(Msg&)) { return manipulator(*this); }

// Standard stream manipulators are applied to a scratch stream and whatever
// they write is kept: std::endl gives the line break, std::flush nothing.
Msg& Msg::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    std::ostringstream scratch;
    manipulator(scratch);
    return *this << scratch.str();
}

void Msg::set_severity(SEVERITY severity) {
    _started = true;
    _severity = severity;
}

void Msg::set_type(const std::string& type) {
    _started = true;
    _type = type;
}

void Msg::set_kind(Msg_kind kind) {
    _started = true;
    _kind = kind;
}

// The message state is reset before the output is called, so a sink that
// throws leaves the Msg ready for its next message.
void Msg::end_message() {
    Msg_record record{_severity, _type, _text, output().context, _kind};
    _text.clear();
    _type.clear();
    _severity = DEFAULT_SEVERITY;
    _kind = Msg_kind::ordinary;
    _started = false;
    if (!is_blank(record.text)) write_message(_caller, record);
    if (output().sink) output().sink(record);
}

Msg::Sink Msg::set_sink(Sink sink) {
    Sink previous = output().sink;
    output().sink = sink;
    return previous;
}

void Msg::set_report_level(int level) {
    follow_environment_level();
    output().level = level;
}

int Msg::report_level() {
    follow_environment_level();
    return output().level;
}

bool Msg::set_log_file(const std::string& path) {
    FILE* opened = nullptr;
    if (!path.empty()) {
        opened = std::fopen(path.c_str(), "a");
        if (!opened) return false;
    }
    if (output().log_file) std::fclose(output().log_file);
    output().log_file = opened;
    return true;
}

void Msg::set_console(int level, Console_writer write) {
    output().console_level = level < 0 ? 0 : level;
    output().console_write = std::move(write);
}

int Msg::console_level() { return output().console_level; }

int Msg::console_rank(const Msg_record& record) {
    switch (record.kind) {
        case Msg_kind::headline: return record.severity > W ? record.severity : W;
        case Msg_kind::routine: return record.severity < I ? record.severity : I;
        case Msg_kind::ordinary: break;
    }
    return record.severity;
}

// A value between the named severities takes the name of the one below it.
const char* Msg::severity_name(int severity) {
    if (severity >= F) return "FATAL";
    if (severity >= E) return "ERROR";
    if (severity >= W) return "WARNING";
    if (severity >= I) return "INFO";
    return "DEBUG";
}

std::string Msg::set_context(const std::string& context) {
    std::string previous = output().context;
    output().context = context;
    return previous;
}

const std::string& Msg::context() { return output().context; }

std::string msg_escape(const std::string& text) { return escape_text(text, false); }

Msg& endm(Msg& msg) {
    msg.end_message();
    return msg;
}

Msg& headline(Msg& msg) {
    msg.set_kind(Msg_kind::headline);
    return msg;
}

Msg& routine(Msg& msg) {
    msg.set_kind(Msg_kind::routine);
    return msg;
}

Msg_sev_manip sev(Msg::SEVERITY severity) { return Msg_sev_manip{severity}; }

Msg_type_manip type(const std::string& type) { return Msg_type_manip{type}; }

Msg& operator<<(Msg& msg, const Msg_sev_manip& manip) {
    msg.set_severity(manip.severity);
    return msg;
}

Msg& operator<<(Msg& msg, const Msg_type_manip& manip) {
    msg.set_type(manip.type);
    return msg;
}
