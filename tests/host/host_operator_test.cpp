// host_operator_test.cpp - what an operator sees and steers: messages, the log, stops, halts, version.
#include "host_fixture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <signal.h>
#include <sys/stat.h>

using testsupport::Backend;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The operator's view is the same on both backends; it is shown on SQLite.
class Host_operator_test : public Host_test {
protected:
    // Runs dolvan with `arguments` on a terminal (a pty, through script);
    // the terminal's whole output lands in `status.out`.
    Host_run run_on_terminal(const std::string& arguments) {
        std::string command = std::string(DOLVAN_EXE) + " " + arguments;
        Host_run result = wait(start_program({"script", "-q", "-e", "-c", command, "terminal.log"}));
        result.out = read_file(at("terminal.log"));
        return result;
    }

    // Sets item `name` of the copy's resource file to `value`.
    void set_item(const std::string& name, const std::string& value) {
        std::string text = read_file(at("dolvan.rsc"));
        std::string::size_type start = text.find("\n" + name + " ");
        ASSERT_NE(start, std::string::npos) << name;
        std::string::size_type end = text.find('\n', start + 1);
        text.replace(start + 1, end - start - 1, name + " = " + value);
        write_file(at("dolvan.rsc"), text);
    }
};

INSTANTIATE_TEST_SUITE_P(Backends, Host_operator_test, ::testing::Values(Backend::sqlite), testsupport::backend_name);

// The part of a log line after its time stamp "YYYY-MM-DDThh:mm:ss.mmmZ ",
// or "(no stamp)".
std::string after_stamp(const std::string& line) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ ";
    if (line.size() < shape.size()) return "(no stamp)";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return "(no stamp)";
    }
    return line.substr(shape.size());
}

// The lines of the log `text` that start with `prefix` after their stamp.
std::vector<std::string> log_lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text)) {
        std::string rest = after_stamp(line);
        if (rest.compare(0, prefix.size(), prefix) == 0) found.push_back(rest);
    }
    return found;
}

bool has_line_starting(const std::string& text, const std::string& prefix) {
    return !log_lines_starting(text, prefix).empty();
}

// True when every byte of `text` is printable ASCII or a line break, as
// grep wants of a text file. (The example's own texts are ASCII.)
bool is_plain_text(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        unsigned char byte = static_cast<unsigned char>(c);
        return byte == '\n' || (byte >= 0x20 && byte < 0x7f);
    });
}

}  // namespace

// A start-up failure always reaches the terminal as an error: with -q, and
// with the messages going to a log file (there too).
TEST_P(Host_operator_test, StartUpFailureIsShownWithQuietAndWithALog) {
    set_item("LOG_DIR", "nologs");
    const std::string failure = "ERROR Trailer log file directory, nologs does not exist.";
    Host_run quiet = run_on_terminal("-q --resource dolvan.rsc ab12cd01 wfc");
    EXPECT_EQ(quiet.status, 1);
    EXPECT_NE(quiet.out.find(failure), std::string::npos) << quiet.out;

    Host_run logged = run({"--resource", "dolvan.rsc", "--log", "run.log", "-q", "ab12cd01", "wfc"});
    EXPECT_EQ(logged.status, 1);
    EXPECT_NE(logged.err.find("dolvan: Trailer log file directory, nologs does not exist."), std::string::npos)
        << logged.err;
    EXPECT_TRUE(has_line_starting(read_file(at("run.log")), failure)) << read_file(at("run.log"));

    // The host's own start-up failures, too.
    set_item("LOG_DIR", "logs");
    Host_run unwritable =
        run({"--resource", "dolvan.rsc", "--log", "run2.log", "-q", "--failed", "nodir/failed.txt", "ab12cd01", "wfc"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("dolvan: cannot write the list nodir/failed.txt: "), std::string::npos)
        << unwritable.err;
    EXPECT_TRUE(has_line_starting(read_file(at("run2.log")), "ERROR cannot write the list nodir/failed.txt: "));
}

// On a terminal, at the default verbosity, a run shows one line per dataset
// (its outcome), the warnings that ask for an operator, errors and the
// summary; the notices of each step and the warnings about what was handled
// as a matter of course (a trailer's tabs expanded) stay in the log, which
// keeps every message at its severity. -v shows everything on the terminal.
TEST_P(Host_operator_test, TerminalShowsOneLinePerDatasetAndTheLogKeepsEverything) {
    write_file(at("data/ab12cd01/ab12cd01.trl"), "a line\twith a tab\n");
    const std::string datasets = " ab12cd01 wfc nosuch wfc ab12cd02 wfc";
    const std::vector<std::string> outcomes = {
        "INFO [ab12cd01 wfc] archived: 3 members, ",
        "ERROR [nosuch wfc] failed at plan: ", "INFO [ab12cd02 wfc] archived: 3 members, ",
        "archived 2, already archived 0, failed 1"};
    const std::vector<std::string> details = {"changed to be valid FITS text", "File already in FITS.",
                                              "] Copy " + at("data/ab12cd01/")};
    struct Case {
        const char* options;
        bool details_shown;
    };
    const Case cases[] = {{"--log run.log", false}, {"", false}, {"-v", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::filesystem::remove_all(at("osf"));
        exec_sql("delete from vams_archive; delete from dolvan_handovers");
        Host_run shown = run_on_terminal(std::string(c.options) + " --resource dolvan.rsc" + datasets);
        EXPECT_EQ(shown.status, 2);
        for (const std::string& outcome : outcomes) EXPECT_NE(shown.out.find(outcome), std::string::npos) << outcome;
        for (const std::string& detail : details)
            EXPECT_EQ(shown.out.find(detail) != std::string::npos, c.details_shown) << detail << "\n" << shown.out;
    }
    std::string log = read_file(at("run.log"));
    for (const std::string& outcome : outcomes) EXPECT_NE(log.find(outcome), std::string::npos) << outcome;
    EXPECT_TRUE(has_line_starting(
        log, "WARNING [ab12cd01 wfc] " + at("data/ab12cd01/ab12cd01.trl") + ": 1 line changed to be valid FITS text"))
        << log;
    EXPECT_TRUE(has_line_starting(log, "INFO [ab12cd01 wfc] File already in FITS.  No need to rename.")) << log;
    EXPECT_TRUE(has_line_starting(log, "INFO [ab12cd01 wfc] Copy ")) << log;
}

// Every line written while a dataset is in hand names it; each dataset has
// one outcome line, and the run's summary ends the log.
TEST_P(Host_operator_test, LogNamesTheDatasetAndEndsWithTheSummary) {
    Host_run result =
        run({"--resource", "dolvan.rsc", "--log", "run.log", "nosuch", "wfc", "ab12cd01", "wfc", "ab12ef00", "asn"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = lines_of(read_file(at("run.log")));
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::string rest = after_stamp(lines[i]);
        SCOPED_TRACE(lines[i]);
        ASSERT_NE(rest, "(no stamp)");
        bool named = rest.find(" [nosuch wfc] ") != std::string::npos ||
                     rest.find(" [ab12cd01 wfc] ") != std::string::npos ||
                     rest.find(" [ab12ef00 asn] ") != std::string::npos;
        EXPECT_TRUE(named);
    }
    EXPECT_EQ(after_stamp(lines.back()).substr(0, 59), "INFO Summary: archived 2, already archived 0, failed 1, fil");
    std::string log = read_file(at("run.log"));
    EXPECT_EQ(log_lines_starting(log, "ERROR [nosuch wfc] failed at ").size(), 1u);
    EXPECT_EQ(log_lines_starting(log, "INFO [ab12cd01 wfc] archived: 3 members, 20160 bytes, ").size(), 1u);
    EXPECT_EQ(log_lines_starting(log, "INFO [ab12ef00 asn] archived: 3 members, 20160 bytes, ").size(), 1u);
    EXPECT_TRUE(has_line_starting(log, "INFO [ab12cd01 wfc] Copy " + at("data/ab12cd01/ab12cd01_raw.fits") + " to "));
    EXPECT_EQ(log.find(" ERROR [ERROR]"), std::string::npos);
}

// A rerun of archived datasets, an association among them, writes no ERROR
// line: the association's members already recorded are looked up, not
// inserted and refused.
TEST_P(Host_operator_test, RerunWritesNoError) {
    ASSERT_EQ(run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12ef00", "asn"}).status, 0);
    int members = count("select count(*) from request_members");
    ASSERT_GT(members, 0);
    Host_run rerun = run({"--resource", "dolvan.rsc", "--log", "rerun.log", "ab12cd01", "wfc", "ab12ef00", "asn"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    std::string log = read_file(at("rerun.log"));
    EXPECT_FALSE(has_line_starting(log, "ERROR")) << log;
    EXPECT_EQ(log.find("Request_members already contains"), std::string::npos) << log;
    EXPECT_EQ(count("select count(*) from request_members"), members);
}

// Whatever a dataset name, a data id or a file holds, the log, the terminal
// and the failed list stay text: control characters and bytes that are not
// UTF-8 are shown as \xNN.
TEST_P(Host_operator_test, RawBytesAreEscapedInTheLogAndOnTheTerminal) {
    write_file(at("odd.list"),
               "ab\x1b[2Jcd wfc\nab12cd01 w\xff\x01"
               "c\n");
    Host_run planned = run({"--resource", "dolvan.rsc", "--log", "run.log", "--dry-run", "--list", "odd.list"});
    EXPECT_EQ(planned.status, 2);
    std::string log = read_file(at("run.log"));
    EXPECT_TRUE(is_plain_text(log)) << log;
    EXPECT_TRUE(is_plain_text(planned.out)) << planned.out;
    EXPECT_TRUE(has_line_starting(log,
                                  "ERROR [ab\\x1b[2Jcd wfc] failed at rules: Dataset name \"ab\\x1b[2Jcd\" "
                                  "refused: it holds a control character;"))
        << log;
    EXPECT_TRUE(has_line_starting(log,
                                  "ERROR [ab12cd01 w\\xff\\x01c] failed at rules: data id w\\xff\\x01c has no "
                                  "rules: no resource class W\\xff\\x01C.* in the resource file dolvan.rsc"))
        << log;
    EXPECT_NE(planned.out.find("ab\\x1b[2Jcd wfc: failed at rules: "), std::string::npos) << planned.out;

    // The host's own refusals quote what they refuse escaped, too.
    write_file(at("malformed.list"), "ab12cd01 wfc \x1b[2J\n");
    Host_run malformed = run({"--resource", "dolvan.rsc", "--list", "malformed.list"});
    EXPECT_EQ(malformed.status, 64);
    EXPECT_EQ(malformed.err,
              "dolvan: malformed.list line 1: expected \"DATASET DATA_ID\", found \"ab12cd01 wfc "
              "\\x1b[2J\"\n");
    Host_run unknown = run({"--resource", "dolvan.rsc", "--bad\x1b[2J", "ab12cd01", "wfc"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_TRUE(is_plain_text(unknown.err)) << unknown.err;
}

// Failures whose text says what to do: the missing rules class, the missing
// dataset directory, and a request directory in capitals, refused once at
// start-up.
TEST_P(Host_operator_test, ErrorTextsSayWhatIsWrong) {
    Host_run result = run({"--resource", "dolvan.rsc", "ab12cd01", "newid", "nosuch", "wfc"});
    EXPECT_EQ(result.status, 2);
    for (const std::string& line :
         {std::string("ERROR [ab12cd01 newid] failed at rules: data id newid has no rules: no resource class "
                      "NEWID.* in the resource file dolvan.rsc; 0 members, 0 bytes, "),
          "ERROR [nosuch wfc] failed at plan: the dataset directory " + at("data/nosuch") +
              " does not exist (DATASET_DIR of data id wfc); 0 members, 0 bytes, "})
        EXPECT_TRUE(has_line_starting(result.err, line)) << line << "\n" << result.err;

    const struct {
        const char* item;
        const char* value;
        const char* error;
    } cases[] = {
        {"INGEST_DATA_DIR", "Requests",
         "dolvan: INGEST_DATA_DIR \"Requests\" in dolvan.rsc must be in lower case: request file names are "
         "lower-cased whole\n"},
        {"WFC.INGEST_DATA_DIR", "requests/WFC",
         "dolvan: WFC.INGEST_DATA_DIR \"requests/WFC\" in dolvan.rsc must be in lower case: request file names are "
         "lower-cased whole\n"},
    };
    std::string resources = read_file(at("dolvan.rsc"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        write_file(at("dolvan.rsc"), resources);
        if (std::string(c.item) == "INGEST_DATA_DIR")
            set_item(c.item, c.value);
        else
            add_resource(std::string(c.item) + " = " + c.value);
        Host_run refused = run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12cd02", "wfc"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, c.error);
    }
    EXPECT_EQ(count("select count(*) from vams_archive"), 0);
}

// --max-failures stops the run after that many failures (exit 2); the
// failed datasets and those not tried are listed, each under its reason, and
// the list resumes the batch once the fault is mended.
TEST_P(Host_operator_test, MaxFailuresStopsTheRunAndListsWhatIsLeft) {
    write_file(at("batch.list"), "ab12cd01 wfc\nbad01 wfc\nbad02 wfc\nab12cd02 wfc\nab12ef00 asn\n");
    Host_run result = run({"--resource", "dolvan.rsc", "--list", "batch.list", "--max-failures", "2", "--failed",
                           "left.list", "--report", "run.jsonl"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(read_file(at("left.list")), "# failed at plan: the dataset directory " + at("data/bad01") +
                                              " does not exist (DATASET_DIR of data id wfc)\n"
                                              "bad01 wfc\n"
                                              "# failed at plan: the dataset directory " +
                                              at("data/bad02") +
                                              " does not exist (DATASET_DIR of data id wfc)\n"
                                              "bad02 wfc\n"
                                              "# not tried: the run stopped: 2 datasets failed (--max-failures 2)\n"
                                              "ab12cd02 wfc\n"
                                              "# not tried: the run stopped: 2 datasets failed (--max-failures 2)\n"
                                              "ab12ef00 asn\n");
    EXPECT_TRUE(has_line_starting(result.err,
                                  "ERROR The run stopped: 2 datasets failed (--max-failures 2); 2 of 5 "
                                  "datasets not tried"))
        << result.err;
    EXPECT_NE(result.out.find("archived 1, already archived 0, failed 2, files 3, bytes 20160, not finished 2, "),
              std::string::npos)
        << result.out;
    EXPECT_EQ(rows("select dataset_name from vams_archive"), std::vector<std::string>{"AB12CD01"});
    EXPECT_EQ(report_statuses(at("run.jsonl")).size(), 3u);

    for (const char* name : {"bad01", "bad02"}) std::filesystem::create_directories(at(std::string("data/") + name));
    for (const char* name : {"bad01", "bad02"})
        std::filesystem::copy_file(at("data/ab12cd01/ab12cd01_raw.fits"),
                                   at(std::string("data/") + name + "/" + name + "_raw.fits"));
    Host_run resumed = run({"--resource", "dolvan.rsc", "--list", "left.list", "--failed", "left2.list"});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(read_file(at("left2.list")), "");
    EXPECT_EQ(count("select count(*) from vams_archive"), 5);
}

// A halt (SIGTERM) writes the halt line and the summary, and lists every
// dataset not finished, so that --list of that file completes the batch.
TEST_P(Host_operator_test, HaltListsWhatIsNotFinished) {
    const int datasets = 40;
    write_file(at("batch.list"), make_datasets(datasets));
    int pid = start({"--resource", "dolvan.rsc", "--list", "batch.list", "--report", "first.jsonl", "--failed",
                     "left.list", "--log", "run.log"});
    wait_for_lines(at("first.jsonl"), 3);
    kill(pid, SIGTERM);
    Host_run halted = wait(pid);
    EXPECT_EQ(halted.status, 0) << halted.err;
    std::multimap<std::string, std::string> finished = report_statuses(at("first.jsonl"));
    ASSERT_LT(finished.size(), static_cast<std::size_t>(datasets)) << "the batch ended before the halt";
    std::vector<std::string> left;
    for (const std::string& line : lines_of(read_file(at("left.list")))) {
        if (line[0] == '#') {
            EXPECT_EQ(line.compare(0, 19, "# halted by SIGTERM"), 0) << line;
            continue;
        }
        left.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(finished.count(left.back()), 0u) << left.back() << " is both finished and left";
    }
    EXPECT_EQ(finished.size() + left.size(), static_cast<std::size_t>(datasets));
    std::string not_finished = "not finished " + std::to_string(left.size()) + ", elapsed";
    EXPECT_NE(halted.out.find(not_finished), std::string::npos) << halted.out;
    std::string log = read_file(at("run.log"));
    EXPECT_TRUE(has_line_starting(log, "WARNING Halted by SIGTERM: " + std::to_string(left.size()) +
                                           " datasets not finished, listed in left.list"))
        << log;
    EXPECT_TRUE(has_line_starting(log, "INFO Summary: ")) << log;

    Host_run resumed = run({"--resource", "dolvan.rsc", "--list", "left.list"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(count("select count(*) from vams_archive"), datasets);
    EXPECT_EQ(files_under("osf").size(), static_cast<std::size_t>(datasets));
}

// The --failed file is checked before any work: an unwritable one stops the
// start (exit 1) and nothing is archived.
TEST_P(Host_operator_test, FailedListIsCheckedAtStartUp) {
    std::filesystem::create_directories(at("adir"));
    const struct {
        const char* path;
        const char* error;
    } cases[] = {
        {"nodir/failed.list",
         "dolvan: cannot write the list nodir/failed.list: cannot create a temporary file "
         "beside it: No such file or directory"},
        {"adir", "dolvan: cannot write the list adir: it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Host_run result = run({"--resource", "dolvan.rsc", "--failed", c.path, "ab12cd01", "wfc"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err.compare(0, std::string(c.error).size(), c.error), 0) << result.err;
    }
    EXPECT_EQ(count("select count(*) from vams_archive"), 0);
    EXPECT_TRUE(files_under("ingest").empty());
    for (const std::string& name : testsupport::list_dir(dir.path()))
        EXPECT_EQ(name.find(".part"), std::string::npos) << "the probe was left behind: " << name;
}

// --version names the version, the commit, the schema version it needs, the
// backends and the libraries.
TEST_P(Host_operator_test, VersionNamesWhatItWasBuiltWith) {
    Host_run result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0].compare(0, 7, "dolvan "), 0) << lines[0];
    EXPECT_NE(lines[0].find(" (commit "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "database schema version: 2");
    EXPECT_EQ(lines[2], "database backends: sqlite, postgresql");
    for (const char* library : {"libraries: SQLite 3.", ", libpq ", ", CFITSIO ", ", CLI11 ", ", nlohmann_json "})
        EXPECT_NE(lines[3].find(library), std::string::npos) << library << " in " << lines[3];
}

// The dry run's summary counts the files and bytes it would copy; the report
// gets each line when its outcome is final, so a failure is written before
// the archived datasets that wait for their hand-over.
TEST_P(Host_operator_test, DryRunSummaryAndReportOrder) {
    Host_run planned = run({"--resource", "dolvan.rsc", "--dry-run", "ab12cd01", "wfc", "ab12ef00", "asn"});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_NE(planned.out.find("planned 2, archived 0, already archived 0, failed 0, files 6, bytes "),
              std::string::npos)
        << planned.out;
    EXPECT_EQ(planned.out.find("files 6, bytes 0,"), std::string::npos) << planned.out;

    ASSERT_EQ(run({"--resource", "dolvan.rsc", "--report", "run.jsonl", "ab12cd01", "wfc", "nosuch", "wfc"}).status, 2);
    std::vector<std::string> report = lines_of(read_file(at("run.jsonl")));
    ASSERT_EQ(report.size(), 2u);
    EXPECT_NE(report[0].find("\"dataset\":\"nosuch\""), std::string::npos) << report[0];
    EXPECT_NE(report[1].find("\"dataset\":\"ab12cd01\""), std::string::npos) << report[1];
}

// A password in the database URI never shows: not on the terminal, in the
// log, the dry run's plan or the status output, written plainly or with
// percent-escapes, readable or not; the error still says what failed.
TEST_P(Host_operator_test, DatabasePasswordNeverShows) {
    const struct {
        const char* name;
        const char* uri;
        const char* error;  // a text the terminal shows
    } cases[] = {
        {"plain", "postgresql://archive:secret@/demo?host=/nonexistent-dir",
         "cannot connect to PostgreSQL database 'demo.db': connection to server on socket "
         "\"/nonexistent-dir/.s.PGSQL.5432\" failed"},
        {"escaped", "postgresql://archive:secret%2F%40pw@/demo?host=/nonexistent-dir",
         "cannot connect to PostgreSQL database 'demo.db'"},
        {"parameter", "postgres:///demo?host=/nonexistent-dir&password=secret%20pw",
         "cannot connect to PostgreSQL database 'demo.db'"},
        {"unreadable", "postgresql://archive:secret%zz@/demo",
         "cannot read the connection URI: invalid percent-encoded token in the password of the URI"},
    };
    const std::string resources = read_file(at("dolvan.rsc"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("dolvan.rsc"), resources);
        set_item("DSQUERY", c.uri);
        set_item("TREL_DB", "demo.db");
        const std::vector<std::vector<std::string>> commands = {
            {"--resource", "dolvan.rsc", "--log", "run.log", "ab12cd01", "wfc"},
            {"--resource", "dolvan.rsc", "--log", "run.log", "--dry-run", "ab12cd01", "wfc"},
            {"--resource", "dolvan.rsc", "--log", "run.log", "status", "ab12cd01", "wfc"},
            {"--resource", "dolvan.rsc", "--log", "run.log", "status", "--json", "ab12cd01", "wfc"},
        };
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[4] + " " + command[5]);
            std::remove(at("run.log").c_str());
            Host_run result = run(command);
            const std::string log = read_file(at("run.log"));
            EXPECT_NE(result.status, 0);
            EXPECT_NE((result.out + result.err + log).find(c.error), std::string::npos)
                << result.out << result.err << log;
            for (const std::string& text : {result.out, result.err, log})
                EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
    }
}

// What the OSF commands write to their standard error goes into the log,
// each line naming the command and the dataset, escaped, instead of
// bypassing --log.
TEST_P(Host_operator_test, OsfCommandsStandardErrorGoesToTheLog) {
    std::filesystem::create_directories(at("noisy"));
    write_file(at("noisy/osf_present"), "#!/bin/sh\nprintf 'looking for %s\\033[0m\\n' \"$4\" >&2\nexit 56\n");
    write_file(at("noisy/osf_create"),
               std::string("#!/bin/sh\necho \"creating $4\" >&2\nexec \"") + OSF_CREATE_PROGRAM + "\" \"$@\"\n");
    chmod(at("noisy/osf_present").c_str(), 0755);
    chmod(at("noisy/osf_create").c_str(), 0755);
    add_resource("OSF_COMMAND_DIR = noisy");
    Host_run result = run({"--resource", "dolvan.rsc", "--log", "run.log", "ab12cd01", "wfc", "ab12cd02", "wfc"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string log = read_file(at("run.log"));
    EXPECT_TRUE(is_plain_text(log)) << log;
    for (const char* dataset : {"ab12cd01", "ab12cd02"}) {
        std::string name = dataset;
        EXPECT_EQ(log_lines_starting(
                      log, "WARNING [" + name + " wfc] osf_present (standard error): looking for " + name + "\\x1b[0m")
                      .size(),
                  1u)
            << log;
        EXPECT_EQ(
            log_lines_starting(log, "WARNING [" + name + " wfc] osf_create (standard error): creating " + name).size(),
            1u)
            << log;
    }
    EXPECT_EQ(files_under("osf").size(), 2u);
}
