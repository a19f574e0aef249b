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

namespace {

// Process-wide output state. The platform runs in one thread, so no lock.
struct Msg_output {
    Msg::Sink sink;
    int level = Msg::I;
    // The TREL_REPORT_LEVEL text last seen; a change of the variable takes
    // over from whatever level was set before (the newest setting wins).
    std::string seen_env_level;
    FILE* log_file = nullptr;  // null: standard error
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

const Level_name level_names[] = {
    {"debug", Msg::D}, {"info", Msg::I}, {"warning", Msg::W}, {"error", Msg::E}, {"fatal", Msg::F},
};

// Parses a report level: a severity name (any case) or a decimal number.
// Returns false when `text` is neither.
bool parse_level(const std::string& text, int& level) {
    for (const Level_name& entry : level_names) {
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
    std::fprintf(stderr, "TREL_REPORT_LEVEL: unknown report level \"%s\" (use debug, info, warning, error, fatal or a number)\n",
                 text.c_str());
}

// UTC time stamp "YYYY-MM-DDThh:mm:ssZ".
std::string time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// The lines of one message: the first carries the prefix, each following line
// of the text is indented to the text's column. A final line break adds no
// empty line.
std::string format_message(const std::string& caller, const Msg_record& record) {
    std::string prefix = time_stamp() + " " + Msg::severity_name(record.severity);
    if (!record.type.empty()) prefix += " [" + record.type + "]";
    if (!caller.empty()) prefix += " " + caller + ":";
    prefix += " ";
    std::string out = prefix;
    const std::string indent(prefix.size(), ' ');
    for (std::size_t i = 0; i < record.text.size(); ++i) {
        char c = record.text[i];
        out += c;
        if (c == '\n' && i + 1 < record.text.size()) out += indent;
    }
    if (out.back() != '\n') out += '\n';
    return out;
}

void write_log(const std::string& lines) {
    FILE* stream = output().log_file ? output().log_file : stderr;
    std::fwrite(lines.data(), 1, lines.size(), stream);
    std::fflush(stream);
}

}  // namespace

Msg::Msg(const std::string& caller) : _caller(caller), _severity(I), _started(false) {}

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

// The message state is reset before the output is called, so a sink that
// throws leaves the Msg ready for its next message.
void Msg::end_message() {
    Msg_record record{_severity, _type, _text};
    _text.clear();
    _type.clear();
    _severity = I;
    _started = false;
    if (record.severity >= report_level()) write_log(format_message(_caller, record));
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

// A value between the named severities takes the name of the one below it.
const char* Msg::severity_name(int severity) {
    if (severity >= F) return "FATAL";
    if (severity >= E) return "ERROR";
    if (severity >= W) return "WARNING";
    if (severity >= I) return "INFO";
    return "DEBUG";
}

Msg& endm(Msg& msg) {
    msg.end_message();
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
