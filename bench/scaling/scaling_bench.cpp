// scaling_bench.cpp - one dataset of many members through the whole archive
// run, step by step, to show how the time per member grows with the dataset.
//
//   scaling_bench WORK MEMBERS RUNS
//
// Makes in the directory WORK (created, must not hold another bench's files)
// a complete small installation: one dataset of MEMBERS member files of
// 1 KiB each (MEMBER_BYTES), under eight extensions, a resource file, a SQLite
// database from the schema, an OSF store. Then archives the dataset RUNS times
// through the per-dataset driver of the library, restoring the state before
// each run (no rows, no request file, no ingest copies, no OSF; the earlier
// runs' files are moved aside into WORK/spent and left for the caller to
// remove) and flushing the disk, so that every run does the same work from
// the same start.
//
// Each run prints one JSON object on a line of its own: the member count,
// the run number, the seconds of the standalone gathering (the directory
// search and extension check that assembly starts with, timed alone before
// the run), "steps": the seconds of each step of the run under the name the
// driver gives it as it starts it (Dolvan_run_options::step_started), in the
// order they started, and the whole run ("total"). Exit status 0 when every run archived the dataset, 1
// with a message on the standard error stream otherwise, 2 for a usage error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dolvan.h"
#include "dolvan_driver.h"
#include "dolvan_obs.h"
#include "dolvan_valid_extension.h"
#include "msg.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_time.h"

#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const DATA_ID = "scl";
const char* const DATASET = "scaling";
const int MEMBER_BYTES = 1024;
// The member extensions, in turn; none is a trailer's or an association's.
const char* const EXTENSIONS[] = {"raw", "flt", "spt", "jit", "crj", "drz", "flc", "sfl"};
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "scaling_bench: %s\n", what.c_str());
    std::exit(1);
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) fail("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) fail("cannot read " + path.string());
    return text.str();
}

// Member `index` (from 1) of the dataset, as a file name.
std::string member_name(long index) {
    char name[64];
    std::snprintf(name, sizeof name, "%s_%06ld_%s.fits", DATASET, index,
                  EXTENSIONS[index % (sizeof EXTENSIONS / sizeof EXTENSIONS[0])]);
    return name;
}

void make_members(const fs::path& dir, long members) {
    fs::create_directories(dir);
    const std::string content(MEMBER_BYTES, 'm');
    for (long index = 1; index <= members; ++index) write_text(dir / member_name(index), content);
}

void make_resources(const fs::path& work) {
    write_text(work / "scaling.rsc",
               "MISSION              = BENCH\n"
               "LOG_DIR              = logs\n"
               "INGEST_PATH_NAME     = ingest\n"
               "INGEST_STAGE_ID1     = IA\n"
               "INGEST_STAGE_STATUS1 = w\n"
               "INGEST_STAGE_ID2     = IB\n"
               "INGEST_STAGE_STATUS2 = _\n"
               "INGEST_TABLE_FILTER  = *_asn.fits\n"
               "INGEST_PATH_ROOT     = ingest\n"
               "DSQUERY              = sqlite\n"
               "TREL_DB              = scaling.db\n"
               "INGEST_DATA_DIR      = requests\n"
               "SCL.DATASET_DIR      = data/<DATASET_NAME>\n"
               "SCL.DATASET_FILTER   = *\n");
    write_text(work / "scaling.path", "STAGE = ARCHIVE\n");
    fs::create_directories(work / "logs");
}

// Runs one statement without results through the database layer (query
// slot 1), as the task does.
void execute(const std::string& statement) {
    if (tkadb_query_setup(1, "scaling_bench", 0, 0, nullptr, nullptr, nullptr) != 0 ||
        kadb_query(1, statement.c_str()) != 0 || tkadb_get_exec(1) == KADB_FAILED) {
        std::string reason = kadb_last_error();
        kadb_close_query(1);
        fail("statement failed: " + statement + ": " + reason);
    }
    kadb_close_query(1);
}

// Creates the SQLite database `file` from the schema, with the reference
// rows of the data id and the dataset's processing record. The database
// layer opens existing databases only, so the file is made here.
void make_database(const fs::path& file) {
    std::string script = read_text(DOLVAN_SCHEMA_FILE);
    script += std::string("INSERT INTO archive_class_map VALUES ('") + DATA_ID + "', 'scl', '');\n";
    for (const char* extension : EXTENSIONS)
        script += std::string("INSERT INTO valid_extensions VALUES ('") + DATA_ID + "', '" + extension + "', 'T');\n";
    script += "INSERT INTO qoarchives VALUES ('SCALING', '2020001000000', NULL, NULL);\n";
    sqlite3* db = nullptr;
    char* error = nullptr;
    int status = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (status == SQLITE_OK) status = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error);
    std::string reason = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close(db);
    if (status != SQLITE_OK) fail("cannot make the database " + file.string() + ": " + reason);
}

// Back to the state before run `run`: no rows of the archive, no request
// file, no ingest copy, no OSF; then everything on disk, so that the run does
// not pay for the writes of the clean-up. The previous run's directories are
// moved aside into WORK/spent, not deleted: the file system would otherwise
// spend the next run's file creations stepping over the inodes just freed,
// a cost that depends on the previous run, not on this one.
void restore_state(const fs::path& work, int run) {
    execute("DELETE FROM vams_archive");
    execute("DELETE FROM archive_files");
    execute("DELETE FROM dolvan_handovers");
    execute("DELETE FROM dolvan_copies");
    execute("UPDATE qoarchives SET cal_archdate = NULL, cal_fcnt = NULL");
    const fs::path spent = work / "spent" / std::to_string(run);
    fs::create_directories(spent);
    for (const char* dir : {"ingest", "requests", "osf"}) {
        if (fs::exists(work / dir)) fs::rename(work / dir, spent / dir);
        fs::create_directories(work / dir);
    }
    sync();
}

// Times the gathering alone, as request assembly starts it.
double time_gathering(Dolvan& task, const Trel_env& trel, long members) {
    Clock::time_point start = Clock::now();
    Dolvan_obs obs(trel, DATASET, DATA_ID);
    std::size_t gathered = obs.gather_files(task._ext->get_valid_extension_list(DATA_ID)).size();
    double elapsed = TIME_seconds_since(start);
    if (gathered != static_cast<std::size_t>(members))
        fail("gathering found " + std::to_string(gathered) + " files, not " + std::to_string(members));
    return elapsed;
}

// One archive run of the dataset; prints its JSON line. The steps are those
// the driver names as it starts them; a step entered more than once (one OSF
// command after another) adds up under its name.
void archive_once(Dolvan& task, const Trel_env& trel, long members, int run) {
    std::vector<std::pair<std::string, Clock::time_point>> marks;
    Dolvan_run_options options;
    options.step_started = [&marks](Dolvan_step step) { marks.emplace_back(dolvan_step_name(step), Clock::now()); };
    double gathering = time_gathering(task, trel, members);
    Clock::time_point start = Clock::now();
    Dolvan_run_result result = dolvan_archive_dataset(task, trel, DATASET, DATA_ID, options);
    Clock::time_point end = Clock::now();
    if (result.outcome != Dolvan_outcome::archived)
        fail("run " + std::to_string(run) + ": " + dolvan_result_text(result));
    if (result.copies != members)
        fail("the run copied " + std::to_string(result.copies) + " members, not " + std::to_string(members));
    if (marks.empty()) fail("the driver named no step as it started it");
    std::vector<std::pair<std::string, double>> steps;
    for (std::size_t index = 0; index < marks.size(); ++index) {
        Clock::time_point until = index + 1 < marks.size() ? marks[index + 1].second : end;
        double seconds = std::chrono::duration<double>(until - marks[index].second).count();
        auto same = std::find_if(steps.begin(), steps.end(),
                                 [&](const auto& step) { return step.first == marks[index].first; });
        if (same == steps.end())
            steps.emplace_back(marks[index].first, seconds);
        else
            same->second += seconds;
    }
    std::printf("{\"members\": %ld, \"run\": %d, \"gathering\": %.6f, \"steps\": {", members, run, gathering);
    for (std::size_t index = 0; index < steps.size(); ++index)
        std::printf("%s\"%s\": %.6f", index == 0 ? "" : ", ", steps[index].first.c_str(), steps[index].second);
    std::printf("}, \"total\": %.6f}\n", std::chrono::duration<double>(end - start).count());
    std::fflush(stdout);
}

// The OSF commands are found on PATH and keep their store under
// TREL_OSF_ROOT, as the host program arranges for them.
void prepare_osf_commands(const fs::path& work) {
    const char* path = std::getenv("PATH");
    std::string value = std::string(DOLVAN_OSF_COMMAND_DIR) + (path != nullptr ? std::string(":") + path : "");
    setenv("PATH", value.c_str(), 1);
    setenv("TREL_OSF_ROOT", (work / "osf").c_str(), 1);
}

long positive_number(const char* text, const char* what) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0) {
        std::fprintf(stderr, "scaling_bench: %s \"%s\" is not a positive whole number\n", what, text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: scaling_bench WORK MEMBERS RUNS\n");
        return 2;
    }
    const long members = positive_number(argv[2], "MEMBERS");
    const long runs = positive_number(argv[3], "RUNS");
    const fs::path work = fs::absolute(argv[1]);
    try {
        if (fs::exists(work / "scaling.db")) fail(work.string() + " already holds a bench installation");
        fs::create_directories(work);
        if (chdir(work.c_str()) != 0) fail("cannot enter " + work.string() + ": " + std::strerror(errno));
        make_members(work / "data" / DATASET, members);
        make_resources(work);
        make_database(work / "scaling.db");
        prepare_osf_commands(work);
        Msg::set_report_level(Msg::W);
        Trel_env trel("scaling.rsc", "scaling.path");
        kadb_set_env(&trel);
        Dolvan& task = dolvan_instance(trel);
        for (int run = 1; run <= runs; ++run) {
            restore_state(work, run);
            archive_once(task, trel, members, run);
        }
    } catch (const Trel_exceptions& failure) {
        fail(failure.str());
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    return 0;
}
