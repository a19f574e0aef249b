// host_schema_test.cpp - dolvan db check and dolvan db upgrade: every earlier
// schema of this project, a database of the records' tables alone and an
// empty one are brought to the schema this dolvan needs, and a host refuses
// to start on any of them before, naming the remedy.
#include "host_fixture.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> HOST_TABLES{"dolvan_handovers", "dolvan_settings", "dolvan_copies"};
const std::vector<std::string> RECORD_TABLES{"archive_class_map", "valid_extensions", "vams_archive",
                                             "archive_files",     "qoarchives",       "request_members"};

// Each item that `dolvan db upgrade` may create, as check and upgrade name
// it, in the order they do.
const char* const VAMS_DATASET = "index vams_archive_dataset on vams_archive";
const char* const VAMS_REQDATE = "index vams_archive_reqdate on vams_archive";
const char* const FILES_KEY = "index archive_files_key on archive_files";
const char* const QOARCHIVES_ROOT = "index qoarchives_root on qoarchives";
const char* const HANDOVERS = "table dolvan_handovers";
const char* const SETTINGS = "table dolvan_settings";
const char* const COPIES = "table dolvan_copies";
// The version this dolvan needs, as its version record and its texts give it.
const std::string CURRENT = "2";
const std::string VERSION = "schema version " + CURRENT + " in dolvan_settings";

// A database as a schema of this project left it, made from the current
// schema by taking away what that schema did not have yet (the columns of
// every table never changed) and adding what it had that this one has not.
struct Earlier_schema {
    const char* name;
    std::vector<std::string> statements;
    std::vector<std::string> missing;  // what check finds missing, in order
};

const std::vector<Earlier_schema> EARLIER_SCHEMAS{
    {"the six tables of the records alone, as other tasks of the pipeline use them",
     {"DROP TABLE dolvan_copies", "DROP TABLE dolvan_settings", "DROP TABLE dolvan_handovers",
      "DROP INDEX vams_archive_dataset", "DROP INDEX vams_archive_reqdate", "DROP INDEX archive_files_key",
      "DROP INDEX qoarchives_root"},
     {VAMS_DATASET, VAMS_REQDATE, FILES_KEY, QOARCHIVES_ROOT, HANDOVERS, SETTINGS, COPIES, VERSION}},
    {"the first schema: the six tables, an index by dataset name of archive_files",
     {"DROP TABLE dolvan_copies", "DROP TABLE dolvan_settings", "DROP TABLE dolvan_handovers",
      "DROP INDEX vams_archive_reqdate", "DROP INDEX archive_files_key",
      "CREATE INDEX archive_files_dataset ON archive_files (dataset_name)"},
     {VAMS_REQDATE, FILES_KEY, HANDOVERS, SETTINGS, COPIES, VERSION}},
    {"with the hand-over records",
     {"DROP TABLE dolvan_copies", "DROP TABLE dolvan_settings", "DROP INDEX vams_archive_reqdate",
      "DROP INDEX archive_files_key", "CREATE INDEX archive_files_dataset ON archive_files (dataset_name)"},
     {VAMS_REQDATE, FILES_KEY, SETTINGS, COPIES, VERSION}},
    {"with the case-blind key of archive_files",
     {"DROP TABLE dolvan_copies", "DROP TABLE dolvan_settings", "DROP INDEX vams_archive_reqdate",
      "CREATE INDEX archive_files_dataset ON archive_files (dataset_name)"},
     {VAMS_REQDATE, SETTINGS, COPIES, VERSION}},
    {"with the settings",
     {"DROP TABLE dolvan_copies", "DROP INDEX vams_archive_reqdate", "DELETE FROM dolvan_settings"},
     {VAMS_REQDATE, COPIES, VERSION}},
    {"with the index of request dates, the last without a version",
     {"DROP TABLE dolvan_copies", "DELETE FROM dolvan_settings"},
     {COPIES, VERSION}},
    {"version 1, before the owners of the ingest copies",
     {"DROP TABLE dolvan_copies", "UPDATE dolvan_settings SET value = '1' WHERE setting = 'schema_version'"},
     {COPIES, VERSION + " (it records version 1)"}},
};

class Host_schema_test : public Host_test {
protected:
    Host_run check() { return run({"db", "check", "--resource", "dolvan.rsc"}); }
    Host_run upgrade() { return run({"db", "upgrade", "--resource", "dolvan.rsc"}); }
    Host_run archive() { return run({"--resource", "dolvan.rsc", "ab12cd01", "wfc", "ab12ef00", "asn"}); }

    // The lines of `out` that start with `label` ("missing: ..."), without it.
    static std::vector<std::string> items(const std::string& out, const std::string& label) {
        std::vector<std::string> found;
        for (const std::string& line : lines_of(out)) {
            if (line.compare(0, label.size() + 2, label + ": ") == 0) found.push_back(line.substr(label.size() + 2));
        }
        return found;
    }

    bool has_table(const std::string& table) const {
        const std::string sql =
            GetParam() == testsupport::Backend::sqlite
                ? "select count(*) from sqlite_master where type = 'table' and name = '" + table + "'"
                : "select count(*) from pg_tables where tablename = '" + table + "'";
        return count(sql) == 1;
    }
    bool has_index(const std::string& index) const {
        const std::string sql =
            GetParam() == testsupport::Backend::sqlite
                ? "select count(*) from sqlite_master where type = 'index' and name = '" + index + "'"
                : "select count(*) from pg_indexes where indexname = '" + index + "'";
        return count(sql) == 1;
    }
    // The rows of every table of the records, one text.
    std::string record_rows() const {
        std::string all;
        for (const std::string& table : RECORD_TABLES) {
            for (const std::string& row : rows("select * from " + table + " order by 1, 2, 3"))
                all += table + ": " + row + "\n";
        }
        return all;
    }
    // Every table, index and column of the database, with its definition,
    // one text a line.
    std::vector<std::string> schema_objects() const {
        if (GetParam() == testsupport::Backend::sqlite)
            return rows(
                "select type || ' ' || name || ' ' || coalesce(sql, '') from sqlite_master union all "
                "select m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' ' || "
                "coalesce(p.dflt_value, '') from sqlite_master m, pragma_table_info(m.name) p "
                "where m.type = 'table' order by 1");
        return rows(
            "select 'table ' || tablename from pg_tables where schemaname = 'public' union all "
            "select 'index ' || indexdef from pg_indexes where schemaname = 'public' union all "
            "select table_name || '.' || column_name || ' ' || data_type || ' ' || "
            "coalesce(character_maximum_length, 0) || ' ' || is_nullable || ' ' || coalesce(column_default, '') "
            "from information_schema.columns where table_schema = 'public' order by 1");
    }
    // Makes the database hold no table at all.
    void empty_database() {
        for (const std::string& table : HOST_TABLES) exec_sql("DROP TABLE " + table);
        for (const std::string& table : RECORD_TABLES) exec_sql("DROP TABLE " + table);
    }
};
INSTANTIATE_TEST_SUITE_P(Backends, Host_schema_test, testsupport::all_backends(), testsupport::backend_name);

}  // namespace

// From each earlier schema: a host refuses to start, naming dolvan db
// upgrade; check lists what is missing (exit 3) and writes nothing; upgrade
// creates exactly that, keeps every row of the records and any index of its
// own, and records the version; check then finds everything; an archive of a
// plain dataset and of an association runs; a second upgrade does nothing.
TEST_P(Host_schema_test, UpgradesEachEarlierSchema) {
    exec_sql(
        "INSERT INTO vams_archive VALUES ('OLD00001', 'wfc', '2020001000000', '2020001000000', 'DISK', "
        "'ARCHIVED', ' ', 1, 'old', ' ', ' ', ' ', ' ')");
    exec_sql("INSERT INTO archive_files VALUES ('OLD00001', 'wfc', '2020001000000', 'RAW')");
    for (const Earlier_schema& schema : EARLIER_SCHEMAS) {
        SCOPED_TRACE(schema.name);
        exec_sql("DELETE FROM vams_archive WHERE dataset_name <> 'OLD00001'");
        exec_sql("DELETE FROM archive_files WHERE dataset_name <> 'OLD00001'");
        exec_sql("DELETE FROM request_members");
        exec_sql("DELETE FROM dolvan_handovers");
        exec_sql("DELETE FROM dolvan_copies");
        for (const char* made : {"requests", "ingest", "osf"}) std::filesystem::remove_all(at(made));
        for (const std::string& statement : schema.statements) exec_sql(statement);
        const std::string records = record_rows();

        Host_run refused = archive();
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_NE(refused.err.find("the database lacks what this dolvan needs (schema version " + CURRENT + "): "),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find("; run dolvan db upgrade --resource dolvan.rsc"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("no such table"), std::string::npos) << refused.err;

        Host_run before = check();
        EXPECT_EQ(before.status, 3) << before.out << before.err;
        EXPECT_EQ(items(before.out, "missing"), schema.missing) << before.out;
        EXPECT_NE(before.out.find("run: dolvan db upgrade --resource dolvan.rsc"), std::string::npos) << before.out;
        Host_run again = check();
        EXPECT_EQ(again.out, before.out) << "check wrote something";

        Host_run upgraded = upgrade();
        ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
        EXPECT_EQ(items(upgraded.out, "created"), schema.missing) << upgraded.out;
        EXPECT_EQ(rows("select value from dolvan_settings where setting = 'schema_version'"),
                  std::vector<std::string>{CURRENT});
        EXPECT_EQ(record_rows(), records);
        bool had_old_index = schema.statements.back().find("archive_files_dataset") != std::string::npos;
        EXPECT_EQ(has_index("archive_files_dataset"), had_old_index) << "the upgrade dropped an index not its own";

        Host_run after = check();
        EXPECT_EQ(after.status, 0) << after.out;
        EXPECT_NE(after.out.find("the database has everything this dolvan needs"), std::string::npos) << after.out;
        Host_run archived = archive();
        EXPECT_EQ(archived.status, 0) << archived.err;
        EXPECT_EQ(count("select count(*) from vams_archive"), 3);
        EXPECT_EQ(count("select count(*) from dolvan_handovers"), 2);

        Host_run second = upgrade();
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_NE(second.out.find("schema version " + CURRENT + " already: nothing to do"), std::string::npos)
            << second.out;
        if (had_old_index) exec_sql("DROP INDEX archive_files_dataset");
        // Back to the current schema for the next case.
        ASSERT_EQ(check().status, 0);
    }
}

// A fresh archive: on a database without tables, upgrade creates the six
// tables of the records too; filled with the reference rows, it archives.
TEST_P(Host_schema_test, CreatesAFreshArchiveInAnEmptyDatabase) {
    // The database of the fixture was made from sql/schema.sql.
    const std::vector<std::string> from_file = schema_objects();
    empty_database();
    Host_run before = check();
    EXPECT_EQ(before.status, 3);
    EXPECT_NE(before.out.find("the database holds no table"), std::string::npos) << before.out;
    Host_run upgraded = upgrade();
    ASSERT_EQ(upgraded.status, 0) << upgraded.err;
    std::vector<std::string> created = items(upgraded.out, "created");
    ASSERT_EQ(created.size(), 14u) << upgraded.out;
    EXPECT_EQ(created.front(), "table archive_class_map");
    EXPECT_EQ(created.back(), VERSION);
    for (const std::string& table : RECORD_TABLES) EXPECT_TRUE(has_table(table)) << table;
    if (GetParam() == testsupport::Backend::sqlite) {
        // SQLite keeps each statement's text, and dolvan runs them with
        // their blanks collapsed: compare the definitions without blanks.
        auto without_blanks = [](std::vector<std::string> objects) {
            for (std::string& object : objects)
                object.erase(
                    std::remove_if(object.begin(), object.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
                    object.end());
            std::sort(objects.begin(), objects.end());
            return objects;
        };
        EXPECT_EQ(without_blanks(schema_objects()), without_blanks(from_file));
    } else {
        EXPECT_EQ(schema_objects(), from_file);
    }
    exec_sql(testsupport::read_file(at("seed.sql")));
    EXPECT_EQ(check().status, 0);
    Host_run archived = archive();
    EXPECT_EQ(archived.status, 0) << archived.err;
    EXPECT_EQ(count("select count(*) from request_members"), 3);
}

// What no upgrade may mend is refused with nothing changed, and named by
// check and by the refusal of a host: a table of the records missing beside
// the others (the archive's, not this host's), a column missing from one, a
// version newer than this dolvan's.
TEST_P(Host_schema_test, RefusesWhatIsNotItsToMend) {
    struct Case {
        const char* name;
        bool upgraded_first;  // the fault is made on an upgraded database
        std::vector<std::string> statements;
        const char* refused;  // the item check names
        const char* start_up;  // in the refusal of a host
    };
    const Case cases[] = {
        {"a table of the records missing",
         false,
         {"DROP TABLE request_members"},
         "table request_members of the archive's records (created only in a database without tables)",
         "no upgrade mends table request_members"},
        {"a column of the records missing",
         false,
         {"DROP TABLE qoarchives",
          "CREATE TABLE qoarchives (obs_root VARCHAR(23) NOT NULL, proc_strt_tm VARCHAR(20) NOT NULL, "
          "cal_archdate VARCHAR(20))"},
         "column cal_fcnt of table qoarchives",
         "no upgrade mends column cal_fcnt of table qoarchives"},
        {"a newer version",
         true,
         {"UPDATE dolvan_settings SET value = '7' WHERE setting = 'schema_version'"},
         "schema version 7 recorded, newer than version 2 of this dolvan",
         "the database records schema version 7, newer than version 2 of this dolvan: run a dolvan of that "
         "version (dolvan db upgrade --resource dolvan.rsc never lowers it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A database of the records alone, and the case's fault.
        for (const std::string& table : HOST_TABLES) exec_sql("DROP TABLE IF EXISTS " + table);
        if (c.upgraded_first) {
            ASSERT_EQ(upgrade().status, 0);
        }
        for (const std::string& statement : c.statements) exec_sql(statement);
        const bool host_tables_before = has_table("dolvan_handovers");

        Host_run checked = check();
        EXPECT_EQ(checked.status, 3);
        EXPECT_EQ(items(checked.out, "cannot be mended by an upgrade"), std::vector<std::string>{c.refused})
            << checked.out;
        Host_run refused = upgrade();
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("changed nothing: " + std::string(c.refused)), std::string::npos) << refused.err;
        EXPECT_EQ(has_table("dolvan_handovers"), host_tables_before) << "an upgrade that was refused created a table";
        Host_run start = archive();
        EXPECT_EQ(start.status, 1);
        EXPECT_NE(start.err.find(c.start_up), std::string::npos) << start.err;
        EXPECT_NE(start.err.find("dolvan db upgrade --resource dolvan.rsc"), std::string::npos) << start.err;
        // Back to the current schema for the next case.
        for (const char* table : {"request_members", "qoarchives"})
            exec_sql(std::string("DROP TABLE IF EXISTS ") + table);
        exec_sql(testsupport::read_file(DOLVAN_SCHEMA_SQL));
        exec_sql("UPDATE dolvan_settings SET value = '" + CURRENT + "' WHERE setting = 'schema_version'");
        ASSERT_EQ(check().status, 0);
    }
}

// Two upgrades at once: one creates everything, the other then finds nothing
// to do; both succeed.
TEST_P(Host_schema_test, TwoUpgradesAtOnce) {
    for (const std::string& table : HOST_TABLES) exec_sql("DROP TABLE " + table);
    int first = start({"db", "upgrade", "--resource", "dolvan.rsc"}, "first");
    int second = start({"db", "upgrade", "--resource", "dolvan.rsc"}, "second");
    Host_run one = wait(first, "first");
    Host_run other = wait(second, "second");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(items(one.out, "created").size() + items(other.out, "created").size(), 4u) << one.out << other.out;
    EXPECT_EQ(check().status, 0);
}

// db takes no datasets; check of a database that cannot be opened is a
// failure to run (1), not an incomplete schema.
TEST_P(Host_schema_test, UsageAndUnreachableDatabase) {
    Host_run with_datasets = run({"db", "check", "--resource", "dolvan.rsc", "ab12cd01", "wfc"});
    EXPECT_EQ(with_datasets.status, 64);
    EXPECT_NE(with_datasets.err.find("db check takes no datasets"), std::string::npos) << with_datasets.err;
    Host_run no_action = run({"db", "--resource", "dolvan.rsc"});
    EXPECT_EQ(no_action.status, 64) << no_action.err;
    testsupport::write_file(at("other.rsc"), "DSQUERY = sqlite\nTREL_DB = nosuch.db\n");
    Host_run unreachable = run({"db", "check", "--resource", "other.rsc"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("nosuch.db"), std::string::npos) << unreachable.err;
}
