// msg.h - the platform's message stream.
//
// A Msg collects one message at a time: text is inserted with <<, `sev(...)`
// and `type(...)` label the message, std::endl puts a line break inside it and
// `endm` ends it and hands it to the output. One Msg may carry several messages
// in turn. A message without sev() goes out at Msg::I (information).
//
// Output: every ended message goes to the installed sink, if any (tests and
// hosts use it to capture messages), and to the log stream (standard error, or
// the file named by set_log_file) when its severity reaches the report level.
// The report level is Msg::I unless set_report_level() or the environment
// variable TREL_REPORT_LEVEL (debug, info, warning, error, fatal, or a number)
// says otherwise. Each written line carries a time stamp, the severity's name
// and the type when one was given; a line break inside a message continues it
// on the next line, indented.
#ifndef TREL_MSG_H
#define TREL_MSG_H

#include <functional>
#include <ostream>
#include <string>

struct Msg_record;

class Msg {
public:
    enum SEVERITY { D = 1, I = 8, W = 64, E = 512, F = 4096 };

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

    // Used by the sev() and type() manipulators.
    void set_severity(SEVERITY severity);
    void set_type(const std::string& type);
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
    // Name of a severity: "DEBUG", "INFO", "WARNING", "ERROR", "FATAL".
    static const char* severity_name(int severity);

private:
    std::string _caller;
    std::string _text;
    std::string _type;
    SEVERITY _severity;
    bool _started;
};

// One ended message, as a sink receives it.
struct Msg_record {
    Msg::SEVERITY severity;
    std::string type;
    std::string text;  // line breaks inside the message are kept as '\n'
};

// Ends the current message and emits it.
Msg& endm(Msg& msg);

struct Msg_sev_manip { Msg::SEVERITY severity; };
struct Msg_type_manip { std::string type; };
// Sets the severity of the current message; inserted first.
Msg_sev_manip sev(Msg::SEVERITY severity);
// Labels the current message with a message type ("DEBUG", "INFO", "ERROR").
Msg_type_manip type(const std::string& type);
Msg& operator<<(Msg& msg, const Msg_sev_manip& manip);
Msg& operator<<(Msg& msg, const Msg_type_manip& manip);

#endif
