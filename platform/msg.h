// msg.h - the platform's message stream.
//
// A Msg collects one message at a time: text is inserted with <<, `sev(...)`
// and `type(...)` label the message, std::endl puts a line break inside it and
// `endm` ends it and hands it to the output. One Msg may carry several messages
// in turn. A message without sev() goes out at Msg::E (error): a message
// that does not say how grave it is may be a failure, and a failure must
// never be filtered away as information. Informational messages say sev(I).
//
// Output: every ended message goes to the installed sink, if any (tests and
// hosts use it to capture messages), to the log stream (standard error, or
// the file named by set_log_file) when its severity reaches the report level,
// and to the console when one is set (set_console) and the message's console
// rank reaches the console's level. The log keeps every message at its own
// severity; the console is what a terminal shows: a message marked
// `headline` (the one line that sums up a unit of work) ranks there at least
// as a warning, one marked `routine` (a warning about something handled as
// a matter of course, that asks nothing of an operator) at most as
// information, any other at its severity.
// The report level is Msg::I unless set_report_level() or the environment
// variable TREL_REPORT_LEVEL (debug, info, warning, error, fatal, or a number)
// says otherwise. Each written line carries a time stamp in UTC with
// milliseconds, the severity's name, the type when one was given that is not
// the severity's own name, and the context when one is set ("[ab12cd01 wfc]",
// the dataset in hand); a line break inside a message continues it on the
// next line, indented. Control characters other than the line break, and
// bytes that are not valid UTF-8, are written as \xNN, so that a log stays
// text whatever a message quotes. A message whose text is empty or only
// blanks is given to the sink but not written.
#ifndef TREL_MSG_H
#define TREL_MSG_H

#include "trel_api.h"

#include <functional>
#include <ostream>
#include <string>

struct Msg_record;

// How a terminal weighs a message beside its severity (see above).
enum class Msg_kind { ordinary, headline, routine };

class TREL_API Msg {
public:
    enum SEVERITY { D = 1, I = 8, W = 64, E = 512, F = 4096 };
    // The severity of a message without sev().
    static constexpr SEVERITY DEFAULT_SEVERITY = E;

    explicit Msg(const std::string& caller);
    // A message that was begun but not ended with endm is emitted as it
    // stands when the stream goes, so that no message is ever lost.
    ~Msg();
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;

    Msg& operator<<(const char* text);
    Msg& operator<<(const std::string& text);
    Msg& operator<<(char c);
    Msg& operator<<(int value);
    Msg& operator<<(unsigned value);
    Msg& operator<<(long value);
    Msg& operator<<(unsigned long value);
    Msg& operator<<(long long value);
    Msg& operator<<(unsigned long long value);
    Msg& operator<<(double value);
    Msg& operator<<(Msg& (*manipulator)(Msg&));
    // Accepts std::endl: a line break inside the current message.
    Msg& operator<<(std::ostream& (*manipulator)(std::ostream&));

    // Used by the sev(), type(), headline and routine manipulators.
    void set_severity(SEVERITY severity);
    void set_type(const std::string& type);
    void set_kind(Msg_kind kind);
    // Emits the current message and starts a new one (what endm does).
    void end_message();

    // Installs a sink that receives every ended message, whatever the report
    // level; an empty function removes it. Returns the previous sink.
    using Sink = std::function<void(const Msg_record&)>;
    static Sink set_sink(Sink sink);
    // Messages below `level` are not written to the log stream.
    static void set_report_level(int level);
    static int report_level();
    // Writes the log to `path` (appending) instead of standard error; an empty
    // path returns to standard error. Returns false when the file cannot be opened.
    static bool set_log_file(const std::string& path);
    // Sets the console: from now on each message whose console rank reaches
    // `level` is written, in the log's form, by `write` (standard error when
    // it is empty); level 0 turns the console off (the default). While the
    // console is on and the log is standard error itself, the log is not
    // written there: the console takes its place on the terminal.
    using Console_writer = std::function<void(const std::string& lines)>;
    static void set_console(int level, Console_writer write = Console_writer());
    // The console's level; 0 while it is off.
    static int console_level();
    // The rank of `record` on the console: its severity, at least W for a
    // headline, at most I for a routine message.
    static int console_rank(const Msg_record& record);
    // Name of a severity: "DEBUG", "INFO", "WARNING", "ERROR", "FATAL".
    static const char* severity_name(int severity);
    // Sets the context that every message carries from now on (written as
    // "[context]" after the severity); an empty text removes it. Returns the
    // previous context. Msg_context sets and restores it for a scope.
    static std::string set_context(const std::string& context);
    static const std::string& context();

private:
    std::string _caller;
    std::string _text;
    std::string _type;
    SEVERITY _severity;
    Msg_kind _kind;
    bool _started;
};

// One ended message, as a sink receives it.
struct Msg_record {
    Msg::SEVERITY severity;
    std::string type;
    std::string text;  // line breaks inside the message are kept as '\n'
    std::string context;  // the context set when it was ended; "" for none
    Msg_kind kind = Msg_kind::ordinary;
};

// Sets the message context for the life of the object, then puts back the
// one before it.
class TREL_API Msg_context {
public:
    explicit Msg_context(const std::string& context) : _previous(Msg::set_context(context)) {}
    ~Msg_context() { Msg::set_context(_previous); }
    Msg_context(const Msg_context&) = delete;
    Msg_context& operator=(const Msg_context&) = delete;

private:
    std::string _previous;
};

// `text` made safe for one line of a log or a terminal: every control
// character (line break and tab included) and every byte that is not part of a valid
// UTF-8 sequence becomes "\xNN" (two lower-case hex digits); everything else,
// valid multi-byte characters included, is kept.
TREL_API std::string msg_escape(const std::string& text);

// Ends the current message and emits it.
TREL_API Msg& endm(Msg& msg);
// Mark the current message as a headline or as routine (see above).
TREL_API Msg& headline(Msg& msg);
TREL_API Msg& routine(Msg& msg);

struct Msg_sev_manip {
    Msg::SEVERITY severity;
};
struct Msg_type_manip {
    std::string type;
};
// Sets the severity of the current message; inserted first.
TREL_API Msg_sev_manip sev(Msg::SEVERITY severity);
// Labels the current message with a message type ("DEBUG", "INFO", "ERROR").
TREL_API Msg_type_manip type(const std::string& type);
TREL_API Msg& operator<<(Msg& msg, const Msg_sev_manip& manip);
TREL_API Msg& operator<<(Msg& msg, const Msg_type_manip& manip);

#endif
