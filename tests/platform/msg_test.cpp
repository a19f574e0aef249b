// msg_test.cpp - message capture, line layout, report level and log file.
#include "msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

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

// The part of a log line after its time stamp, "YYYY-MM-DDThh:mm:ssZ "; a
// line without a proper stamp gives "(no stamp)".
std::string after_stamp(const std::string& line) {
    const std::size_t stamp_size = 21;
    std::tm parts{};
    const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ ", &parts);
    if (!rest || rest != line.c_str() + stamp_size) return "(no stamp)";
    return rest;
}

}  // namespace

// The sink receives severity, type and text of each message; one Msg carries
// several messages in turn, and a message without sev() is information.
TEST(Msg, SinkReceivesEachMessage) {
    MsgCapture capture;
    Msg msg("");
    msg << sev(Msg::E) << type("ERROR") << "failed with " << 3 << " and " << 7UL << endm;
    msg << "plain " << std::string("text") << ' ' << -2L << endm;
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].severity, Msg::E);
    EXPECT_EQ(capture.records()[0].type, "ERROR");
    EXPECT_EQ(capture.records()[0].text, "failed with 3 and 7");
    EXPECT_EQ(capture.records()[1].severity, Msg::I);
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
// continues it on the next line, indented to the text.
TEST_F(MsgLog, LineLayout) {
    MsgCapture capture;
    Msg msg("");
    msg << sev(Msg::W) << type("INFO") << "first" << std::endl << "second" << endm;
    msg << "no type" << endm;
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(after_stamp(lines[0]), "WARNING [INFO] first");
    std::string indent(lines[0].size() - std::string("first").size(), ' ');
    EXPECT_EQ(lines[1], indent + "second");
    EXPECT_EQ(after_stamp(lines[2]), "INFO no type");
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
    EXPECT_NE(lines[0].find(" DEBUG [DEBUG] debug shown"), std::string::npos);
}

// A log file that cannot be opened is refused and the log stays where it was.
TEST_F(MsgLog, UnopenableLogFileKeepsLog) {
    EXPECT_FALSE(Msg::set_log_file("/nonexistent-dir/trel.log"));
    Msg msg("");
    msg << "still logged" << endm;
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
