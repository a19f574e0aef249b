// main.cpp - dolvan, the host program: archives datasets from the command line.
//
// Constructs the archive request task once from a resource file, then runs
// the per-dataset driver for each dataset given as arguments or in a list.
// Exit status: 0 when every dataset was archived (or already was), 2 when
// one or more failed or the run stopped early, 1 on a start-up failure, 64
// on a usage error; a halt (SIGTERM, SIGINT) ends the process with 0 through
// the task's halt event, after the summary and the list of what is left.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "dolvan_commit.h"

#include "batch_run.h"
#include "dataset_list.h"
#include "db_command.h"
#include "dolvan.h"
#include "dolvan_driver.h"
#include "dolvan_schema.h"
#include "inspect.h"
#include "msg.h"
#include "osf_commands.h"
#include "run_report.h"
#include "trel_build.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_str.h"
#include "trel_time.h"
#include "watch.h"

namespace {

const int EXIT_ALL_ARCHIVED = 0;
const int EXIT_START_FAILURE = 1;
const int EXIT_SOME_FAILED = 2;
const int EXIT_USAGE = 64;

const char* const HELP_FOOTER = R"(
Datasets are given as pairs DATASET DATA_ID, or in a list file (--list) with
one "DATASET DATA_ID" a line; blank lines and lines starting with # are skipped.

Resource file items (one "NAME = value" a line; ! or # starts a comment):
  Task (all required):
    MISSION               mission name
    LOG_DIR               trailer log directory; must exist
    INGEST_PATH_NAME      ingest pipeline path given to the OSF commands
    INGEST_STAGE_ID1/INGEST_STAGE_STATUS1, INGEST_STAGE_ID2/INGEST_STAGE_STATUS2
                          the two stages, and their statuses, of a new OSF
    INGEST_TABLE_FILTER   glob: a first member whose file name matches it is an
                          association table, read and recorded with its members
    INGEST_PATH_ROOT      root of the ingest copies
  Database:
    DSQUERY               "sqlite" (or a postgresql:// URI)
    TREL_DB               the database (for SQLite: the file)
  Host and driver (a data id's class may override the last five):
    TREL_OSF_ROOT         OSF store of the OSF commands (the environment wins)
    OSF_COMMAND_DIR       directory of osf_present and osf_create (optional;
                          default: beside dolvan, then PATH)
    TIME_ZONE             time zone of the records' dates (default: TZ, else
                          /etc/localtime); every host of a database must share it
    INGEST_DATA_DIR       directory of the request files (lower case)
    OSF_TIMEOUT           seconds an OSF command may run (default 60)
    PROCESS_TYPE          GENERIC (the default, and the only one)
    TRACK_EXT             Y/N: record archive_files rows (default Y)
    QOARCHIVES_FLAG       Y/N: stamp qoarchives records (default Y)
  Watch (--watch):
    TASK_STAGE_ID         this task's stage in the OSFs of its pipeline path
                          (required)
    TASK_NEXT_STAGE_ID    stage set waiting after a success (optional)
    POLL_INTERVAL         seconds between polls when nothing is waiting
                          (fractions allowed; default 5)
    CLAIM_LEASE           seconds after which another host's claim counts as
                          abandoned (default 3600)
    OSF_SWEEP_INTERVAL    seconds between two full sweeps of the OSF store's
                          index, which find OSFs written by hand (default 3600)
    SUMMARY_INTERVAL      seconds between two "Summary so far" lines of a
                          running watch; 0 for none (default 600)
  Per data id, as <DATA_ID>.<ITEM> with the data id in upper case:
    DATASET_DIR, DATASET_FILTER (either holding <DATASET_NAME>), RENAME_FILES,
    REMOVE_DANGLE, CONVERT_ASCII, ASCII_TRAILER_EXTENSION,
    FITS_TRAILER_EXTENSION, NUMBER_EXT_DELIMETER, EMBEDDED_EXT, INGEST_DATA_ID,
    ASN_TABLE_DIR

Exit status: 0 all archived (or already), 2 some failed or the run stopped
early (--max-failures, a lost database), 1 start-up failure, 64 usage error;
dolvan db check: 0 the database has what this dolvan needs, 3 it lacks something.
SIGTERM or SIGINT halts at the next step boundary with 0, after the summary
and the --failed list of every dataset not finished; --list of it resumes.

Example (in a copy of examples/demo):
  dolvan --resource dolvan.rsc ab12cd01 wfc ab12ef00 asn
  dolvan --resource dolvan.rsc --list datasets.txt --report run.jsonl --failed failed.txt
)";

volatile std::sig_atomic_t halt_signal = 0;
// Messages go to the --log file (set_up_messages succeeded with one).
bool log_file_open = false;
volatile std::sig_atomic_t reinit_signal = 0;

extern "C" void request_halt(int signal_number) { halt_signal = signal_number; }

extern "C" void request_reinit(int) { reinit_signal = 1; }

// What the command line asks for.
struct Command {
    std::string resource_file;
    std::string path_file;
    std::string list_file;
    std::vector<std::string> arguments;
    std::string report_file;
    std::string failed_file;
    std::string log_file;
    bool dry_run = false;
    bool again = false;
    bool tape = false;
    bool verbose = false;
    bool quiet = false;
    bool watch = false;
    bool once = false;
    std::string inspect;  // "status" or "verify" for those subcommands, else ""
    std::string db_action;  // "check" or "upgrade" for dolvan db, else ""
    bool json = false;
    int max_failures = 0;
};

const char* const STATUS_HELP = R"(
Shows, for each dataset given as for a run, its state as the archive run
decides it (new, unfinished, handed over), its vams_archive rows with their
responses, the archive_files extensions and association members of its
archive, its request file (present, or consumed by the archive), its ingest
copies and its OSF with the stages. Reads only: writes, copies, converts and
spawns nothing. Exit status: 0, 2 when a dataset's state could not be decided,
1 on a start-up failure, 64 on a usage error.
Example: dolvan --resource dolvan.rsc status ab12cd01 wfc --json
)";

const char* const VERIFY_HELP = R"(
Verifies each dataset given as for a run: reads every ingest copy again and
compares it with its member byte for byte, and checks that the records agree
with the files: one vams_archive row for the archive's request, its file
count, an archive_files row per extension of the members, a request_members
row per member of an association's table, the OSF present. Each difference is
one line naming the dataset, the file or row and what differs (a copy
missing, differing or older than its member, a member changed since its
archive date, a row missing or doubled, the OSF missing); a request file that
the archive consumed is no difference. A dataset that ingest has taken (the
archive answered its request: its vams_archive response is no longer
PENDING) has its copies, request file and OSF gone as it should: it is
counted as taken, and its rows and members are still checked. Reads only.
Exit status: 0 when everything agrees, 2 when anything differs, 1 on a
start-up failure, 64 on a usage error.
Example: dolvan --resource dolvan.rsc verify --list datasets.txt
)";

// The default pipeline path file: the resource file's name with the
// extension ".path" (dolvan.rsc gives dolvan.path).
std::string default_path_file(const std::string& resource_file) {
    std::string::size_type slash = resource_file.rfind('/');
    std::string::size_type dot = resource_file.rfind('.');
    bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? resource_file.substr(0, dot) : resource_file) + ".path";
}

// The text of --version.
std::string version_text() {
    return std::string("dolvan ") + DOLVAN_VERSION + " (commit " + DOLVAN_COMMIT + ")\n" +
           "database schema version: " + std::to_string(dolvan_schema_version()) + "\n" +
           "database backends: " + TREL_database_backends() + "\n" + "libraries: " + TREL_library_versions() +
           ", CLI11 " + CLI11_VERSION + ", nlohmann_json " + std::to_string(NLOHMANN_JSON_VERSION_MAJOR) + "." +
           std::to_string(NLOHMANN_JSON_VERSION_MINOR) + "." + std::to_string(NLOHMANN_JSON_VERSION_PATCH);
}

void define_options(CLI::App& app, Command& command) {
    app.add_option("--resource", command.resource_file, "resource file of the task (required)")
        ->required()
        ->type_name("FILE");
    app.add_option("--path", command.path_file,
                   "pipeline path file; its name fills the path of the archive records "
                   "(default: the resource file with the extension .path)")
        ->type_name("PATHFILE");
    app.add_option("--list", command.list_file, "datasets, one \"DATASET DATA_ID\" a line; - for standard input")
        ->type_name("FILE");
    app.add_flag("--dry-run", command.dry_run,
                 "show each dataset's state (new, unfinished, handed over), what a run would do, its members, "
                 "their ingest destinations and the request file's name; write no file, row or OSF");
    app.add_flag("--again", command.again,
                 "archive the datasets anew even when they are archived and handed over: a new request, "
                 "its records, request file, copies and OSF");
    app.add_flag("--tape", command.tape, "write tape requests instead of disk requests");
    app.add_option("--report", command.report_file, "write one JSON object a line per dataset")->type_name("FILE");
    app.add_option("--failed", command.failed_file,
                   "write every dataset not finished (failed, halted, not tried) as a list for --list, each "
                   "under a comment saying why; checked writable at start-up")
        ->type_name("FILE");
    app.add_option("--max-failures", command.max_failures,
                   "stop the run after N failed datasets (0: never); the datasets not tried go to --failed")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--log", command.log_file, "append the messages to FILE instead of standard error")
        ->type_name("FILE");
    CLI::Option* verbose = app.add_flag("-v,--verbose", command.verbose, "show debug messages");
    app.add_flag("-q,--quiet", command.quiet, "show only error messages")->excludes(verbose);
    CLI::Option* watch =
        app.add_flag("--watch", command.watch,
                     "run as a stage of the pipeline: archive every dataset whose OSF shows this task's stage "
                     "(TASK_STAGE_ID) waiting, until SIGTERM or SIGINT");
    app.add_flag("--once", command.once, "with --watch: stop when no dataset is waiting")->needs(watch);
    app.add_option("datasets", command.arguments, "DATASET DATA_ID pairs")->type_name("DATASET DATA_ID");
    app.set_version_flag("--version", version_text(),
                         "show the version, the commit, the database backends and "
                         "the libraries this dolvan was built with");
    app.footer(HELP_FOOTER);
    struct Inspect_subcommand {
        const char* name;
        const char* summary;  // the line of the main help
        const char* help;  // the subcommand's own help, after its options
    };
    const Inspect_subcommand subcommands[] = {
        {"status", "what became of datasets: state, records, request file, copies and OSF (read only)", STATUS_HELP},
        {"verify", "check that the copies match their members and the records the files (read only)", VERIFY_HELP}};
    for (const Inspect_subcommand& subcommand : subcommands) {
        CLI::App* inspect = app.add_subcommand(subcommand.name, subcommand.summary);
        // The run's options (--resource, --list, ...) may follow the subcommand.
        inspect->fallthrough();
        inspect->add_flag("--json", command.json, "one JSON object a line per dataset");
        inspect->add_option("datasets", command.arguments, "DATASET DATA_ID pairs")->type_name("DATASET DATA_ID");
        inspect->footer(subcommand.help);
    }
    add_db_command(app, command.db_action);
    app.require_subcommand(0, 1);
}

// Parses the command line into `command`. Returns -1 to go on, or the exit
// status (0 after --help, EXIT_USAGE on an error).
int parse_command_line(int argc, char** argv, Command& command) {
    CLI::App app("dolvan - archive datasets: request file, database records, ingest copies and OSF", "dolvan");
    define_options(app, command);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_ALL_ARCHIVED;
    } catch (const CLI::CallForVersion&) {
        std::cout << version_text() << std::endl;
        return EXIT_ALL_ARCHIVED;
    } catch (const CLI::ParseError& error) {
        std::cerr << "dolvan: " << msg_escape(error.what()) << "\nRun with --help for more information.\n";
        return EXIT_USAGE;
    }
    if (command.path_file.empty()) command.path_file = default_path_file(command.resource_file);
    if (!command.db_action.empty()) return -1;
    for (const CLI::App* subcommand : app.get_subcommands()) command.inspect = subcommand->get_name();
    if (!command.inspect.empty() && (command.dry_run || command.again || command.watch || command.tape ||
                                     !command.report_file.empty() || !command.failed_file.empty())) {
        std::cerr << "dolvan: " << command.inspect
                  << " reads only: --dry-run, --again, --watch, --tape, --report and --failed do not apply\n";
        return EXIT_USAGE;
    }
    return -1;
}

// The datasets of the run: the argument pairs, then the list's. Returns -1
// to go on, or the exit status.
int collect_datasets(const Command& command, std::vector<Dataset_ref>& datasets) {
    try {
        datasets = pair_arguments(command.arguments);
        if (!command.list_file.empty()) {
            // Moved, not copied: a list of many datasets is held once.
            std::vector<Dataset_ref> listed = read_dataset_list_file(command.list_file);
            if (datasets.empty())
                datasets = std::move(listed);
            else
                datasets.insert(datasets.end(), std::make_move_iterator(listed.begin()),
                                std::make_move_iterator(listed.end()));
        }
    } catch (const Dataset_list_error& error) {
        std::cerr << "dolvan: " << msg_escape(error.what()) << "\n";
        return error.usage ? EXIT_USAGE : EXIT_START_FAILURE;
    }
    if (command.watch) {
        if (datasets.empty() && command.list_file.empty() && !command.dry_run) return -1;
        std::cerr << "dolvan: --watch takes its datasets from the pipeline: give no datasets, --list or --dry-run\n";
        return EXIT_USAGE;
    }
    if (!datasets.empty() || !command.list_file.empty()) return -1;
    std::cerr << "dolvan: no dataset given: name DATASET DATA_ID pairs or a --list file\n"
                 "Run with --help for more information.\n";
    return EXIT_USAGE;
}

bool report_level_from_environment() {
    const char* level = std::getenv("TREL_REPORT_LEVEL");
    return level != nullptr && level[0] != '\0';
}

// The log: -v adds debug messages, -q keeps errors only; otherwise every
// message from information up (or TREL_REPORT_LEVEL's level).
bool set_up_messages(const Command& command, std::string& error) {
    if (!command.log_file.empty()) {
        if (!Msg::set_log_file(command.log_file)) {
            error = "cannot open the log file " + command.log_file + ": " + std::strerror(errno);
            return false;
        }
        log_file_open = true;
    }
    if (command.verbose)
        Msg::set_report_level(Msg::D);
    else if (command.quiet)
        Msg::set_report_level(Msg::E);
    return true;
}

// What a terminal on standard error shows (0: it is no terminal, and
// standard error is the log when there is no --log). At the default
// verbosity: each dataset's outcome line, the warnings that ask for an
// operator, errors; the summary goes to standard output. -v and -q, and
// TREL_REPORT_LEVEL, set the terminal's level as they set the log's.
int console_level(const Command& command) {
    if (!isatty(STDERR_FILENO)) return 0;
    if (command.verbose) return Msg::D;
    if (command.quiet) return Msg::E;
    if (report_level_from_environment()) return Msg::report_level();
    return Msg::W;
}

void install_halt_handlers() {
    struct sigaction action = {};
    action.sa_handler = request_halt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction reinit = {};
    reinit.sa_handler = request_reinit;
    sigemptyset(&reinit.sa_mask);
    sigaction(SIGHUP, &reinit, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) would kill the process in the middle of
    // a write: ignored, the write fails with EFBIG and only that dataset
    // fails, with its reason.
    std::signal(SIGXFSZ, SIG_IGN);
}

// A halt signal becomes the task's halt event at the next step boundary of
// the driver, never inside a platform call.
const char* signal_name(int signal_number) { return signal_number == SIGINT ? "SIGINT" : "SIGTERM"; }

void deliver_pending_halt(Dolvan& task, const Trel_env& env) {
    if (halt_signal == 0) return;
    task.process_halt_event(signal_name(halt_signal), nullptr, env);
}

// While it lives, the terminal's messages are written above the progress
// line, which is drawn again below them.
class Console_above_progress {
public:
    explicit Console_above_progress(Progress_line& progress) : _level(Msg::console_level()) {
        if (_level > 0)
            Msg::set_console(_level, [&progress](const std::string& lines) { progress.write_above(lines); });
    }
    ~Console_above_progress() { Msg::set_console(_level); }
    Console_above_progress(const Console_above_progress&) = delete;
    Console_above_progress& operator=(const Console_above_progress&) = delete;

private:
    int _level;
};

// Runs every dataset of the list and writes the reports. Returns the exit
// status (a halt does not return).
int run_datasets(Dolvan& task, const Trel_env& env, const Command& command, const std::vector<Dataset_ref>& datasets,
                 Run_report& report, Progress_line& progress) {
    Batch_settings settings;
    settings.options.dry_run = command.dry_run;
    settings.options.tape_request = command.tape;
    settings.options.again = command.again;
    settings.options.try_lock = true;
    settings.options.defer_handover = true;
    settings.max_failures = command.max_failures;
    settings.failed_file = command.failed_file;
    settings.show_plans = command.dry_run;
    settings.show_again = command.again;
    Batch_halt halt;
    halt.pending = []() -> const char* { return halt_signal == 0 ? nullptr : signal_name(halt_signal); };
    halt.deliver = [&] { deliver_pending_halt(task, env); };
    Console_above_progress console(progress);
    return run_batch(task, env, settings, halt, datasets, report, progress);
}

// The watch mode: the pipeline's waiting datasets until a halt.
int watch_pipeline(Dolvan& task, const Trel_env& env, const Command& command, Run_report& report) {
    Watch_settings settings;
    settings.once = command.once;
    std::string error;
    if (!read_watch_settings(task, env, settings, error)) {
        std::cerr << "dolvan: " << msg_escape(error) << "\n";
        return EXIT_START_FAILURE;
    }
    Dolvan_run_options options;
    options.tape_request = command.tape;
    Watch_signals signals;
    signals.halt_pending = [] { return halt_signal != 0; };
    signals.take_reinit = [] {
        bool pending = reinit_signal != 0;
        reinit_signal = 0;
        return pending;
    };
    signals.halt = [&] { deliver_pending_halt(task, env); };
    return run_watch(task, env, settings, options, report, signals);
}

// dolvan status and dolvan verify.
int inspect_datasets(Dolvan& task, const Trel_env& env, const Command& command,
                     const std::vector<Dataset_ref>& datasets) {
    Inspect_options options;
    options.json = command.json;
    // The plan's notices are no news here: only warnings and errors are shown.
    if (!command.verbose && !command.quiet && !report_level_from_environment()) Msg::set_report_level(Msg::W);
    if (command.inspect == "status") return run_status(task, env, datasets, options);
    Progress_line progress(isatty(STDERR_FILENO) && datasets.size() > 1 && !command.json, datasets.size());
    Console_above_progress console(progress);
    return run_verify(task, env, datasets, options, progress);
}

// Refuses a request directory item (the task's "INGEST_DATA_DIR" or a data
// id's "<DATA_ID>.INGEST_DATA_DIR") that is not in lower case: the request
// file's whole name is lower-cased, so such a directory would never be the
// one written to. Found once here rather than once per dataset.
bool check_request_directories(const Trel_env& env, std::string& error) {
    std::map<std::string, std::string> items;
    try {
        env.get_res_class("", items);
    } catch (const Trel_exceptions&) {
        return true;  // no item at all: the task's start-up names the first it misses
    }
    const std::string item = INGEST_DATA_DIR;
    for (const auto& entry : items) {
        const std::string& name = entry.first;
        bool is_item =
            name == item || (name.size() > item.size() + 1 &&
                             name.compare(name.size() - item.size() - 1, std::string::npos, "." + item) == 0);
        if (!is_item || STR_lower(entry.second) == entry.second) continue;
        error = name + " \"" + entry.second + "\" in " + env.resource_file() +
                " must be in lower case: request file names are lower-cased whole";
        return false;
    }
    return true;
}

// The pipeline path file must exist: its name fills the path of the archive
// records, and a mistyped name would record an archive under another path.
bool check_path_file(const std::string& path_file, std::string& error) {
    std::ifstream in(path_file);
    if (in) return true;
    error = "cannot read the pipeline path file " + path_file + ": " + std::strerror(errno);
    return false;
}

// A start-up failure goes to standard error whatever -q says and, when the
// messages go to a log file, into the log as well (not to the terminal a
// second time).
void report_start_failure(const std::string& error) {
    Msg::set_console(0);
    std::cerr << "dolvan: " << msg_escape(error) << "\n";
    if (!log_file_open) return;
    Msg msg("");
    msg << sev(Msg::E) << error << endm;
}

// Everything before the task. Returns -1 to go on, or the exit status.
int start_up(const Command& command, const Trel_env& env, Run_report& report) {
    std::string error;
    if (!set_up_messages(command, error)) {
        std::cerr << "dolvan: " << msg_escape(error) << "\n";
        return EXIT_START_FAILURE;
    }
    bool ready = (command.report_file.empty() || report.open(command.report_file, error)) &&
                 (command.failed_file.empty() || check_list_writable(command.failed_file, error)) &&
                 check_request_directories(env, error) && check_path_file(command.path_file, error) &&
                 prepare_osf_commands(env, !command.dry_run && command.inspect.empty(), error);
    if (ready) return -1;
    report_start_failure(error);
    return EXIT_START_FAILURE;
}

// Constructs the task. Its start-up failures end the process (exit status 1)
// after one message; while messages go to a log file and no terminal shows
// them, such a message is written on standard error too, so that a failed
// start is never silent.
Dolvan& construct_task(const Command& command, const Trel_env& env) {
    if (command.log_file.empty() || Msg::console_level() > 0) return dolvan_instance(env);
    Msg::Sink previous = Msg::set_sink([](const Msg_record& record) {
        if (record.severity >= Msg::E) std::cerr << "dolvan: " << msg_escape(record.text) << "\n";
    });
    Dolvan& task = dolvan_instance(env);
    Msg::set_sink(previous);
    return task;
}

}  // namespace

int main(int argc, char** argv) {
    Command command;
    int status = parse_command_line(argc, argv, command);
    if (status >= 0) return status;
    if (!command.db_action.empty())
        return run_db_command(command.db_action, command.resource_file,
                              !command.arguments.empty() || !command.list_file.empty());
    std::vector<Dataset_ref> datasets;
    status = collect_datasets(command, datasets);
    if (status >= 0) return status;
    install_halt_handlers();
    try {
        Trel_env env(command.resource_file, command.path_file);
        bool progress = isatty(STDERR_FILENO) && datasets.size() > 1 && !command.dry_run && !command.verbose;
        Run_report report;
        status = start_up(command, env, report);
        if (status >= 0) return status;
        Msg::set_console(console_level(command));
        Dolvan& task = construct_task(command, env);
        if (command.watch) return watch_pipeline(task, env, command, report);
        if (!command.inspect.empty()) return inspect_datasets(task, env, command, datasets);
        Progress_line line(progress, datasets.size());
        return run_datasets(task, env, command, datasets, report, line);
    } catch (const Trel_exceptions& failure) {
        report_start_failure(failure.str());
        return EXIT_START_FAILURE;
    }
}
