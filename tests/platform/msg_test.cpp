// msg_test.cpp - message capture, line layout, report level and log file.
#include "msg.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.h"

using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

// Sends the log to a file in a fresh directory, starts from the default
// report level and puts everything back afterwards.
class MsgLog : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TREL_REPORT_LEVEL");
        Msg::set_report_level(Msg::I);
        ASSERT_TRUE(Msg::set_log_file(log_path()));
    }
    void TearDown() override {
        Msg::set_log_file("");
        unsetenv("TREL_REPORT_LEVEL");
        Msg::set_report_level(Msg::I);
    }
    std::string log_path() const { return _dir.file("trel.log"); }
    std::vector<std::string> log_lines() const {
        std::istringstream in(testsupport::read_file(log_path()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    TempDir _dir;
};

// The part of a log line after its time stamp, "YYYY-MM-DDThh:mm:ss.mmmZ "
// (UTC, milliseconds); a line without a proper stamp gives "(no stamp)".
std::string after_stamp(const std::string& line) {
    const std::size_t stamp_size = 25;
    std::tm parts{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!rest || rest != line.c_str() + 19 || line.size() < stamp_size) return "(no stamp)";
    if (rest[0] != '.' || !isdigit(rest[1]) || !isdigit(rest[2]) || !isdigit(rest[3]) || rest[4] != 'Z' ||
        rest[5] != ' ')
        return "(no stamp)";
    return line.substr(stamp_size);
}

}  // namespace

// The sink receives severity, type and text of each message; one Msg carries
// several messages in turn, and a message without sev() is an error, so that
// no failure text is ever filtered away as information.
TEST(Msg, SinkReceivesEachMessage) {
    MsgCapture capture;
    Msg msg("");
    msg << sev(Msg::E) << type("ERROR") << "failed with " << 3 << " and " << 7UL << endm;
    msg << "plain " << std::string("text") << ' ' << -2L << endm;
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].severity, Msg::E);
    EXPECT_EQ(capture.records()[0].type, "ERROR");
    EXPECT_EQ(capture.records()[0].text, "failed with 3 and 7");
    EXPECT_EQ(capture.records()[1].severity, Msg::E);
    EXPECT_EQ(capture.records()[1].type, "");
    EXPECT_EQ(capture.records()[1].text, "plain text -2");
}

// A message begun but not ended is emitted when its Msg goes, not lost.
TEST(Msg, UnendedMessageIsEmitted) {
    MsgCapture capture;
    {
        Msg msg("");
        msg << sev(Msg::W) << "left open";
    }
    { Msg idle(""); }
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].text, "left open");
    EXPECT_EQ(capture.records()[0].severity, Msg::W);
}

// Each message is one line with time stamp, severity and type; std::endl
// continues it on the next line, indented to the text. A type that repeats
// the severity's name is left out, and a blank message is not written.
TEST_F(MsgLog, LineLayout) {
    MsgCapture capture;
    Msg msg("");
    msg << sev(Msg::W) << type("INFO") << "first" << std::endl << "second" << endm;
    msg << "no type" << endm;
    msg << sev(Msg::E) << type("ERROR") << "not ERROR [ERROR]" << endm;
    msg << sev(Msg::I) << std::endl << endm;
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(after_stamp(lines[0]), "WARNING [INFO] first");
    std::string indent(lines[0].size() - std::string("first").size(), ' ');
    EXPECT_EQ(lines[1], indent + "second");
    EXPECT_EQ(after_stamp(lines[2]), "ERROR no type");
    EXPECT_EQ(after_stamp(lines[3]), "ERROR not ERROR [ERROR]");
    EXPECT_EQ(capture.records().size(), 4u);  // the sink still gets the blank one
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records()[0].text, "first\nsecond");
}

// Debug is hidden by default; the report level hides what is below it from
// the log, while the sink still gets every message.
TEST_F(MsgLog, ReportLevelFilters) {
    MsgCapture capture;
    Msg msg("");
    msg << sev(Msg::D) << type("DEBUG") << "debug hidden" << endm;
    Msg::set_report_level(Msg::W);
    msg << sev(Msg::I) << "info hidden" << endm;
    msg << sev(Msg::W) << "warning shown" << endm;
    msg << sev(Msg::F) << "fatal shown" << endm;
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" WARNING warning shown"), std::string::npos);
    EXPECT_NE(lines[1].find(" FATAL fatal shown"), std::string::npos);
    EXPECT_EQ(capture.records().size(), 4u);
}

// TREL_REPORT_LEVEL sets the level by name or number; an unusable value
// leaves it as it was.
TEST_F(MsgLog, ReportLevelFromEnvironment) {
    struct {
        const char* value;
        int level;
    } cases[] = {{"debug", Msg::D}, {"WARNING", Msg::W}, {"error", Msg::E}, {"fatal", Msg::F},
                 {"512", Msg::E},   {"info", Msg::I},    {"loud", Msg::I},  {"12x", Msg::I}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("TREL_REPORT_LEVEL", c.value, 1);
        EXPECT_EQ(Msg::report_level(), c.level);
    }
    setenv("TREL_REPORT_LEVEL", "debug", 1);
    Msg msg("");
    msg << sev(Msg::D) << type("DEBUG") << "debug shown" << endm;
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0]), "DEBUG debug shown");
}

// A log file that cannot be opened is refused and the log stays where it was.
TEST_F(MsgLog, UnopenableLogFileKeepsLog) {
    EXPECT_FALSE(Msg::set_log_file("/nonexistent-dir/trel.log"));
    Msg msg("");
    msg << sev(Msg::I) << "still logged" << endm;
    ASSERT_EQ(log_lines().size(), 1u);
}

// Severity names, and the name of a value between two severities.
TEST(Msg, SeverityNames) {
    EXPECT_STREQ(Msg::severity_name(Msg::D), "DEBUG");
    EXPECT_STREQ(Msg::severity_name(Msg::I), "INFO");
    EXPECT_STREQ(Msg::severity_name(Msg::W), "WARNING");
    EXPECT_STREQ(Msg::severity_name(Msg::E), "ERROR");
    EXPECT_STREQ(Msg::severity_name(Msg::F), "FATAL");
    EXPECT_STREQ(Msg::severity_name(100), "WARNING");
}

// The context (the dataset in hand) prefixes every line while it is set, and
// the sink receives it; Msg_context puts the one before it back.
TEST_F(MsgLog, ContextPrefixesEveryLine) {
    MsgCapture capture;
    Msg msg("");
    {
        Msg_context dataset("ab12cd01 wfc");
        msg << sev(Msg::W) << "Duplicate:OSF for this dataset already in INGEST pipe" << endm;
        {
            Msg_context inner("ab12cd02 wfc");
            msg << sev(Msg::I) << type("INFO") << "inner" << endm;
        }
        msg << sev(Msg::E) << type("OSF") << "typed" << endm;
    }
    msg << sev(Msg::I) << "outside" << endm;
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(after_stamp(lines[0]), "WARNING [ab12cd01 wfc] Duplicate:OSF for this dataset already in INGEST pipe");
    EXPECT_EQ(after_stamp(lines[1]), "INFO [ab12cd02 wfc] inner");
    EXPECT_EQ(after_stamp(lines[2]), "ERROR [OSF] [ab12cd01 wfc] typed");
    EXPECT_EQ(after_stamp(lines[3]), "INFO outside");
    ASSERT_EQ(capture.records().size(), 4u);
    EXPECT_EQ(capture.records()[0].context, "ab12cd01 wfc");
    EXPECT_EQ(capture.records()[0].text, "Duplicate:OSF for this dataset already in INGEST pipe");
    EXPECT_EQ(capture.records()[3].context, "");
}

// Control characters and bytes that are not valid UTF-8 become \xNN; valid
// multi-byte characters stay as they are.
TEST(Msg, EscapeKeepsTextReadable) {
    const struct {
        std::string raw;
        const char* shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\there", "tab\\x09here"},
        {"line\nbreak", "line\\x0abreak"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // U+00E9, valid
        {"\xe2\x82\xac euro", "\xe2\x82\xac euro"},  // U+20AC, valid
        {"\xf0\x9f\x93\xa6", "\xf0\x9f\x93\xa6"},  // U+1F4E6, valid
        {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},  // Latin-1 bytes
        {"cut \xe2\x82", "cut \\xe2\\x82"},  // sequence cut short
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},  // overlong "/"
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"lone \x80 cont", "lone \\x80 cont"},
        {"past \xf4\x90\x80\x80", "past \\xf4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(msg_escape(c.raw), c.shown);
    }
}

// What a message quotes reaches the log escaped, its line breaks kept as
// continuation lines, so that the log stays text.
TEST_F(MsgLog, LogLinesAreEscaped) {
    Msg msg("");
    {
        Msg_context dataset("bad\x1bname wfc");
        msg << sev(Msg::E) << "table row \x01\xff\xfe" << std::endl << "next \t line" << endm;
    }
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "ERROR [bad\\x1bname wfc] table row \\x01\\xff\\xfe");
    EXPECT_NE(lines[1].find("next \\x09 line"), std::string::npos) << lines[1];
    for (const std::string& line : lines) {
        for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }
}

namespace {

// The console's lines, as its writer receives them.
struct ConsoleCapture {
    explicit ConsoleCapture(int level) {
        Msg::set_console(level, [this](const std::string& lines) { text += lines; });
    }
    ~ConsoleCapture() { Msg::set_console(0); }
    std::string text;
};

}  // namespace

// A terminal weighs a message by its severity, a headline at least as a
// warning and a routine message at most as information; the log keeps each
// message at its own severity, whatever the console shows.
TEST_F(MsgLog, ConsoleShowsHeadlinesAndLeavesRoutineWarningsToTheLog) {
    struct Case {
        Msg::SEVERITY severity;
        Msg& (*kind)(Msg&);  // null: an ordinary message
        int console_level;
        bool on_console;
    };
    const Case cases[] = {
        {Msg::I, nullptr, Msg::W, false},  {Msg::I, headline, Msg::W, true}, {Msg::E, headline, Msg::W, true},
        {Msg::I, headline, Msg::E, false}, {Msg::E, headline, Msg::E, true}, {Msg::W, nullptr, Msg::W, true},
        {Msg::W, routine, Msg::W, false},  {Msg::W, routine, Msg::I, true},  {Msg::E, routine, Msg::W, false},
        {Msg::D, nullptr, Msg::D, true},   {Msg::E, nullptr, Msg::E, true},  {Msg::W, nullptr, Msg::E, false},
    };
    std::size_t logged = 0;
    for (const Case& c : cases) {
        const std::string text = "case " + std::to_string(&c - cases);
        SCOPED_TRACE(text);
        ConsoleCapture console(c.console_level);
        Msg msg("");
        msg << sev(c.severity);
        if (c.kind != nullptr) msg << c.kind;
        msg << text << endm;
        EXPECT_EQ(
            console.text.find(std::string(Msg::severity_name(c.severity)) + " " + text + "\n") != std::string::npos,
            c.on_console)
            << console.text;
        if (c.severity < Msg::I) continue;
        ASSERT_EQ(log_lines().size(), ++logged);
        EXPECT_EQ(after_stamp(log_lines().back()), std::string(Msg::severity_name(c.severity)) + " " + text);
    }
}

// Without a log file the log is standard error, which a console takes over:
// a message is written there once, in the console's choice, not twice.
TEST(Msg, ConsoleTakesTheLogsPlaceOnStandardError) {
    Msg::set_log_file("");
    Msg::set_report_level(Msg::I);
    TempDir dir;
    const std::string err_path = dir.file("stderr");
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_TRUE(std::freopen(err_path.c_str(), "w", stderr));
    {
        Msg msg("");
        Msg::set_console(Msg::W);
        msg << sev(Msg::I) << "detail" << endm;
        msg << sev(Msg::I) << headline << "dataset done" << endm;
        msg << sev(Msg::W) << routine << "handled already" << endm;
        Msg::set_console(0);
        msg << sev(Msg::I) << "logged again" << endm;
    }
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string written = testsupport::read_file(err_path);
    EXPECT_EQ(written.find("detail"), std::string::npos) << written;
    EXPECT_EQ(written.find("handled already"), std::string::npos) << written;
    EXPECT_NE(written.find("INFO dataset done\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("dataset done"), written.rfind("dataset done")) << written;
    EXPECT_NE(written.find("INFO logged again\n"), std::string::npos) << written;
}
