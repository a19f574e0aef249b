// task_startup_test.cpp - construction of the task: its configuration, the reference tables, the fatal start-up failures and the halt event.
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan.h"
#include "dolvan_arch_map.h"
#include "dolvan_valid_extension.h"
#include "task_fixture.h"
#include "test_support.h"
#include "trel_env.h"
#include "trel_kadb.h"
#include "vamreq_public.h"

using tasktest::TaskWorld;

namespace {

// Start-up on the backend that is the test's parameter; the death tests'
// children inherit the environment that names the world's database.
class DolvanStartUp : public tasktest::BackendTest {};
class DolvanStartUpDeathTest : public tasktest::BackendTest {};
INSTANTIATE_TEST_SUITE_P(Backends, DolvanStartUp, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, DolvanStartUpDeathTest, testsupport::all_backends(), testsupport::backend_name);

const char* const PATH_NAME = "/pipe/paths/arch_path.path";

// Constructs a task in a death test's child, recording its messages in
// `messages` first.
void start_task(const std::string& resources, const std::string& path_name, const std::string& messages) {
    tasktest::record_messages_to(messages);
    const Trel_env env(resources, path_name);
    Dolvan task(env);
}

// The messages a death test's child recorded, one per line.
std::string recorded(const std::string& messages) { return testsupport::read_file(messages); }

// A successful start-up fills every configuration member from its resource
// and leaves the per-dataset state empty.
TEST_P(DolvanStartUp, ReadsTheConfigurationAndLoadsTheTables) {
    TaskWorld world(GetParam());
    const Trel_env env(world.write_resources(), PATH_NAME);
    const Dolvan task(env);
    EXPECT_EQ(task._mission, "TESTMISSION");
    EXPECT_EQ(task._log_dir, world.log_dir());
    EXPECT_EQ(task._ingest_path_name, "ingest_path");
    EXPECT_EQ(task._ingest_stage_name1, "IN");
    EXPECT_EQ(task._ingest_stage_status1, "w");
    EXPECT_EQ(task._ingest_stage_name2, "CP");
    EXPECT_EQ(task._ingest_stage_status2, "c");
    EXPECT_EQ(task._asn_table_filter, "*_asn.fits");
    EXPECT_EQ(task._ingest_path_root, world.ingest_root());
    EXPECT_EQ(task._path, PATH_NAME);
    EXPECT_EQ(task._obs, nullptr);
    EXPECT_EQ(task._areq, 0);
    EXPECT_EQ(task._set_id, 0);
    EXPECT_EQ(task._archive_class, "");
    ASSERT_NE(task._archive_map, nullptr);
    EXPECT_EQ(task._archive_map->get_vams_archive_class("asn"), "ASN");
    ASSERT_NE(task._ext, nullptr);
    EXPECT_EQ(task._ext->get_valid_extension_list("wfc"), (std::vector<std::string>{"RAW", "TRL"}));
}

// The log directory is taken as it stands: a name with glob characters is
// found as itself.
TEST_P(DolvanStartUp, LogDirWithGlobCharactersIsFoundAsItself) {
    TaskWorld world(GetParam());
    const std::string log_dir = world.dir().file("trail[er] logs*");
    ASSERT_EQ(mkdir(log_dir.c_str(), 0755), 0);
    world.items[1].second = log_dir;
    const Trel_env env(world.write_resources(), PATH_NAME);
    const Dolvan task(env);
    EXPECT_EQ(task._log_dir, log_dir);
}

// The header's constants hold their own names, except the placeholder and
// the name length.
TEST(DolvanConstants, KeyConstantsHoldTheirNames) {
    EXPECT_EQ(DATASET_DIR, "DATASET_DIR");
    EXPECT_EQ(INGEST_STAGE_STATUS2, "INGEST_STAGE_STATUS2");
    EXPECT_EQ(QOARCHIVES_FLAG, "QOARCHIVES_FLAG");
    EXPECT_EQ(NAME_PLACEHOLDER, "<DATASET_NAME>");
    EXPECT_EQ(NAME_LENGTH, 40);
}

// Every one of the nine resources is mandatory; when several are missing only
// the first in reading order is reported, in one message, with exit status 1.
TEST_P(DolvanStartUpDeathTest, MissingResourceEndsWithStatus1) {
    const struct {
        std::set<std::string> omit;
        const char* reported;
    } cases[] = {
        {{"INGEST_PATH_ROOT"}, "INGEST_PATH_ROOT"},
        {{"MISSION"}, "MISSION"},
        {{"INGEST_TABLE_FILTER"}, "INGEST_TABLE_FILTER"},
        {{"INGEST_PATH_ROOT", "INGEST_PATH_NAME", "LOG_DIR"}, "LOG_DIR"},
        {{"INGEST_STAGE_STATUS2", "INGEST_STAGE_ID1"}, "INGEST_STAGE_ID1"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        TaskWorld world(GetParam());
        const std::string resources = world.write_resources(c.omit);
        const std::string messages = world.dir().file("messages" + std::to_string(++number));
        EXPECT_EXIT(start_task(resources, PATH_NAME, messages), testing::ExitedWithCode(1),
                    std::string("Missing required path resource.*") + c.reported);
        const std::string text = recorded(messages);
        EXPECT_EQ(text.rfind("Missing required path resource", 0), 0u) << text;
        EXPECT_NE(text.find(c.reported), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one message: " << text;
    }
}

// An environment without a pipeline path fails like a missing resource.
TEST_P(DolvanStartUpDeathTest, MissingPathNameEndsWithStatus1) {
    TaskWorld world(GetParam());
    const std::string resources = world.write_resources();
    const std::string messages = world.dir().file("messages");
    EXPECT_EXIT(start_task(resources, "", messages), testing::ExitedWithCode(1), "Missing required path resource");
    EXPECT_EQ(recorded(messages).rfind("Missing required path resource", 0), 0u);
}

// A pipeline path whose name component does not fit the path field of the
// archive records (9 characters) stops the task at start-up, before the
// database, naming the name and the field, instead of failing every dataset
// at its records. Nine characters start.
TEST_P(DolvanStartUpDeathTest, PathNameTooLongForItsFieldEndsWithStatus1) {
    TaskWorld world(GetParam());
    const std::string resources = world.write_resources();
    const std::string messages = world.dir().file("messages");
    EXPECT_EXIT(start_task(resources, "/pipe/paths/archpath10.path", messages), testing::ExitedWithCode(1),
                "Pipeline path name archpath10");
    EXPECT_EQ(recorded(messages),
              "Pipeline path name archpath10 of /pipe/paths/archpath10.path has 10 characters; the path field of "
              "the archive records holds at most 9\n");
    const Trel_env env(resources, "/pipe/paths/archpath9.path");
    const Dolvan task(env);
    EXPECT_EQ(task._path, "/pipe/paths/archpath9.path");
}

// A database that does not exist on the world's backend, which TREL_DB can
// name: a file name in the world's directory for SQLite, which opening would
// create, or an unused database name for PostgreSQL.
std::string absent_database(const TaskWorld& world) {
    if (world.db().backend() == testsupport::Backend::sqlite) return world.dir().file("never_opened.db");
    return world.db().name() + "_never_opened";
}

// Whether `database` (from absent_database) has come to exist.
bool database_exists(const TaskWorld& world, const std::string& database) {
    if (world.db().backend() == testsupport::Backend::sqlite) return testsupport::exists(database);
    return !world.db().rows("select datname from pg_database where datname = '" + database + "'").empty();
}

// A log directory that names nothing stops the task before any database
// access: TREL_DB names a database that does not exist, which would fail the
// archive class map with a message of its own.
TEST_P(DolvanStartUpDeathTest, MissingLogDirStopsBeforeTheDatabase) {
    TaskWorld world(GetParam());
    const std::string absent_dir = world.dir().file("no_such_logs");
    const std::string untouched_db = absent_database(world);
    // DSQUERY still names the world's server; the layer holds no connection
    // yet, so the child would open TREL_DB afresh.
    setenv("TREL_DB", untouched_db.c_str(), 1);
    world.items[1].second = absent_dir;
    const std::string resources = world.write_resources();
    const std::string messages = world.dir().file("messages");
    EXPECT_EXIT(start_task(resources, PATH_NAME, messages), testing::ExitedWithCode(1),
                "Trailer log file directory, .*no_such_logs does not exist. ");
    EXPECT_EQ(recorded(messages), "Trailer log file directory, " + absent_dir + " does not exist. \n");
    EXPECT_FALSE(database_exists(world, untouched_db));
}

// An archive class map that cannot be read stops the task before the valid
// extensions are read: one message, about the archive classes.
TEST_P(DolvanStartUpDeathTest, UnreadableArchiveClassMapStopsBeforeValidExtensions) {
    TaskWorld world(GetParam(), "drop table archive_class_map; drop table valid_extensions;");
    const std::string resources = world.write_resources();
    const std::string messages = world.dir().file("messages");
    EXPECT_EXIT(start_task(resources, PATH_NAME, messages), testing::ExitedWithCode(1),
                "Error reading archive classes: Relation archive_class_map cannot be read: ");
    const std::string text = recorded(messages);
    EXPECT_EQ(text.rfind("Error reading archive classes: Relation archive_class_map cannot be read: ", 0), 0u) << text;
    EXPECT_EQ(text.find("valid"), std::string::npos) << text;
}

// A valid extension table without a valid row, empty or all of type F, ends
// the task with the table's own text.
TEST_P(DolvanStartUpDeathTest, NoValidExtensionEndsWithStatus1) {
    const char* const seeds[] = {
        "insert into archive_class_map values ('wfc', 'CAL', '');",
        "insert into archive_class_map values ('wfc', 'CAL', '');"
        "insert into valid_extensions values ('wfc', 'RAW', 'F');",
    };
    int number = 0;
    for (const char* seed : seeds) {
        SCOPED_TRACE(seed);
        TaskWorld world(GetParam(), seed);
        const std::string resources = world.write_resources();
        const std::string messages = world.dir().file("messages" + std::to_string(++number));
        EXPECT_EXIT(start_task(resources, PATH_NAME, messages), testing::ExitedWithCode(1),
                    "Error reading valid extensions: Relation valid_extensions contains no records");
        EXPECT_EQ(recorded(messages),
                  "Error reading valid extensions: Relation valid_extensions contains no records\n");
    }
}

// A halt event while a dataset is in hand ends the process at once with exit
// status 0 and writes nothing.
TEST_P(DolvanStartUpDeathTest, HaltEndsWithStatus0AndNoMessage) {
    TaskWorld world(GetParam());
    const Trel_env env(world.write_resources(), PATH_NAME);
    Dolvan task(env);
    VAMREQ request = 0;
    VAMREQ_alloc(&request);
    VAMREQ_DATASET dataset = 0;
    VAMREQ_add_dataset(&request, world.dir().path().c_str(), "abc", "CAL", &dataset);
    task._areq = request;
    task._set_id = dataset;
    task._archive_class = "CAL";
    const std::string messages = world.dir().file("messages");
    // The forked child must not share the connection the start-up opened:
    // its exit could close the server session of the parent.
    kadb_disconnect();
    EXPECT_EXIT(
        {
            tasktest::record_messages_to(messages);
            task.process_halt_event("halt", nullptr, env);
        },
        testing::ExitedWithCode(0), "^$");
    EXPECT_FALSE(testsupport::exists(messages));
    VAMREQ_free(&request);
}

}  // namespace
