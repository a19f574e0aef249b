// refdata_test.cpp - the archive class map and the valid extension table, loaded from a real database of
// each backend.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_support.h"
#include "dolvan_arch_map.h"
#include "dolvan_valid_extension.h"
#include "test_support.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

using testsupport::MsgCapture;
using testsupport::TempDir;

namespace {

// A database of the test's backend made from the schema and `seed`, which
// the database layer uses while the object lives.
class SeededDatabase {
public:
    SeededDatabase(testsupport::Backend backend, const std::string& seed) : _database(backend, _dir.path(), seed) {
        _database.use();
    }
    ~SeededDatabase() { kadb_disconnect(); }

private:
    TempDir _dir;
    testsupport::Test_database _database;
};

// The tests of both tables run on each backend; skipped when the backend is
// not available.
class Refdata_test : public ::testing::TestWithParam<testsupport::Backend> {
protected:
    void SetUp() override { DOLVAN_SKIP_UNLESS_AVAILABLE(GetParam()); }
    // A database of the test's backend seeded with `seed`.
    std::unique_ptr<SeededDatabase> seeded(const std::string& seed) const {
        return std::unique_ptr<SeededDatabase>(new SeededDatabase(GetParam(), seed));
    }
};

class DolvanArchMap : public Refdata_test {};
class DolvanValidExtension : public Refdata_test {};
INSTANTIATE_TEST_SUITE_P(Backends, DolvanArchMap, testsupport::all_backends(), testsupport::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, DolvanValidExtension, testsupport::all_backends(), testsupport::backend_name);

// Rows with the association-class forms the lookups must tell apart; "dup"
// appears twice so that the first row must win.
const char* const ARCH_MAP_SEED =
    "insert into archive_class_map values ('dup', 'AAA', '');"
    "insert into archive_class_map values ('dup', 'BBB', 'ZZZ');"
    "insert into archive_class_map values ('blank', 'BLK', '   ');"
    "insert into archive_class_map values ('tabs', 'TAB', ' \t ');"
    "insert into archive_class_map values ('lead', 'LED', ' AS');"
    "insert into archive_class_map values ('asn', 'CAL', 'ASN');"
    "insert into valid_extensions values ('x', 'RAW', 'T');";

// Every successful lookup answers from the first row of the data id; the VAMS
// class is the association class unless it is empty or only blanks and tabs.
TEST_P(DolvanArchMap, LookupsAnswerFromTheFirstMatchingRow) {
    auto db = seeded(ARCH_MAP_SEED);
    const Dolvan_arch_map map;
    const struct {
        const char* data_id;
        const char* archive_class;
        const char* asn_class;
        const char* vams_class;
    } cases[] = {
        {"dup", "AAA", "", "AAA"},     {"blank", "BLK", "   ", "BLK"}, {"tabs", "TAB", " \t ", "TAB"},
        {"lead", "LED", " AS", " AS"}, {"asn", "CAL", "ASN", "ASN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_id);
        EXPECT_EQ(map.get_archive_class(c.data_id), c.archive_class);
        EXPECT_EQ(map.get_asn_class(c.data_id), c.asn_class);
        EXPECT_EQ(map.get_vams_archive_class(c.data_id), c.vams_class);
    }
}

// A data id that differs by letter case or a trailing blank is not found, by
// any of the three lookups: an error message, then No_entry carrying the id.
TEST_P(DolvanArchMap, NearMissDataIdFailsWithNoEntry) {
    auto db = seeded(ARCH_MAP_SEED);
    const Dolvan_arch_map map;
    using Lookup = std::string (Dolvan_arch_map::*)(const std::string&) const;
    const Lookup lookups[] = {&Dolvan_arch_map::get_archive_class, &Dolvan_arch_map::get_asn_class,
                              &Dolvan_arch_map::get_vams_archive_class};
    for (const char* data_id : {"DUP", "dup ", "", "unknown"}) {
        for (const Lookup lookup : lookups) {
            SCOPED_TRACE(std::string("'") + data_id + "'");
            MsgCapture capture;
            try {
                (map.*lookup)(data_id);
                ADD_FAILURE() << "no exception";
            } catch (const No_entry<std::string>& e) {
                EXPECT_EQ(e.arg, data_id);
                EXPECT_EQ(e.str(), data_id);
            }
            ASSERT_EQ(capture.records().size(), 1u);
            EXPECT_EQ(capture.records()[0].text, std::string("No data_id ") + data_id + " found. ");
            EXPECT_EQ(capture.records()[0].severity, Msg::E);
        }
    }
}

// An empty table is not an error at load; every lookup fails later.
TEST_P(DolvanArchMap, EmptyTableLoadsAndEveryLookupFails) {
    auto db = seeded("");
    const Dolvan_arch_map map;
    EXPECT_THROW(map.get_vams_archive_class("dup"), No_entry<std::string>);
}

// The load logs its settings at debug level: the header, then each row's data
// id and archive class (the association class is not logged).
TEST_P(DolvanArchMap, LoadLogsEachRowAtDebug) {
    auto db = seeded(
        "insert into archive_class_map values ('ab', 'CAL', 'ASN');"
        "insert into archive_class_map values ('cd', 'SCI', '');");
    MsgCapture capture;
    const Dolvan_arch_map map;
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"ARCHIVE_CLASS settings ", "adding ab,CAL", "adding cd,SCI"}));
    for (const auto& record : capture.records()) EXPECT_EQ(record.severity, Msg::D);
}

// A table that cannot be read is reported with the database's reason, not
// taken for an empty map.
TEST_P(DolvanArchMap, UnreadableTableThrowsWithTheReason) {
    auto db = seeded("drop table archive_class_map;");
    try {
        const Dolvan_arch_map map;
        FAIL() << "no exception";
    } catch (const No_entry<std::string>& e) {
        EXPECT_EQ(e.str().rfind("Relation archive_class_map cannot be read: ", 0), 0u) << e.str();
        EXPECT_NE(e.str().find("archive_class_map", 40), std::string::npos) << e.str();
    }
}

// Extension lists keep delivery order and duplicates; rows of type F and data
// ids that differ by case are not mixed in.
TEST_P(DolvanValidExtension, ListKeepsDeliveryOrderAndDuplicates) {
    auto db = seeded(
        "insert into valid_extensions values ('ab', 'RAW', 'T');"
        "insert into valid_extensions values ('ab', 'SPT', 'F');"
        "insert into valid_extensions values ('ab', 'TRL', 'T');"
        "insert into valid_extensions values ('AB', 'JIT', 'T');"
        "insert into valid_extensions values ('ab', 'RAW', 'Y');");
    const Dolvan_valid_extension table;
    EXPECT_EQ(table.get_valid_extension_list("ab"), (std::vector<std::string>{"RAW", "TRL", "RAW"}));
    EXPECT_EQ(table.get_valid_extension_list("AB"), (std::vector<std::string>{"JIT"}));
}

// A data id without valid extensions (absent, or present only with type F)
// logs the data id after the fixed text and throws No_entry.
TEST_P(DolvanValidExtension, DataIdWithoutValidExtensionsFails) {
    auto db = seeded(
        "insert into valid_extensions values ('ab', 'RAW', 'T');"
        "insert into valid_extensions values ('fonly', 'RAW', 'F');");
    const Dolvan_valid_extension table;
    for (const char* data_id : {"fonly", "absent", "ab "}) {
        SCOPED_TRACE(data_id);
        MsgCapture capture;
        try {
            table.get_valid_extension_list(data_id);
            ADD_FAILURE() << "no exception";
        } catch (const No_entry<std::string>& e) {
            EXPECT_EQ(e.str(), "No data id in valid_extensions");
            EXPECT_EQ(e.arg, "");
        }
        EXPECT_EQ(capture.texts(), std::vector<std::string>{std::string("Error no valid extensions found.") + data_id});
    }
}

// A table without a valid row (empty, or only type F) fails the load and
// logs no settings.
TEST_P(DolvanValidExtension, NoValidRowFailsTheLoad) {
    for (const char* seed : {"", "insert into valid_extensions values ('ab', 'RAW', 'F');"}) {
        SCOPED_TRACE(seed);
        auto db = seeded(seed);
        MsgCapture capture;
        try {
            const Dolvan_valid_extension table;
            ADD_FAILURE() << "no exception";
        } catch (const No_entry<std::string>& e) {
            EXPECT_EQ(e.str(), "Relation valid_extensions contains no records");
        }
        EXPECT_TRUE(capture.texts().empty());
    }
}

// A select that fails is no table, however many rows came before the
// failure: a missing table, or a row (delivered after a valid one) whose
// extension does not fit the 4096-byte buffer, fails the whole load with the
// database's reason; no part of the table is kept.
TEST_P(DolvanValidExtension, FailedSelectFailsTheWholeLoad) {
    const struct {
        const char* label;
        std::string seed;
        const char* reason;
    } cases[] = {
        {"table missing", "drop table valid_extensions;", "valid_extensions"},
        {"value too long",
         "alter table valid_extensions alter column vae_extension type text;"
         "insert into valid_extensions values ('aa', 'RAW', 'T');"
         "insert into valid_extensions values ('ab', '" +
             std::string(5000, 'X') + "', 'T');",
         "does not fit its buffer of 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string seed = c.seed;
        // SQLite keeps any length in any column and knows no "alter column".
        if (GetParam() == testsupport::Backend::sqlite && seed.rfind("alter", 0) == 0)
            seed = seed.substr(seed.find(';') + 1);
        auto db = seeded(seed);
        try {
            const Dolvan_valid_extension table;
            ADD_FAILURE() << "no exception";
        } catch (const No_entry<std::string>& e) {
            EXPECT_EQ(e.str().rfind("Relation valid_extensions cannot be read: dolvan_valid_extension: ", 0), 0u)
                << e.str();
            EXPECT_NE(e.str().find(c.reason), std::string::npos) << e.str();
        }
    }
}

// The settings log lists the entries sorted by data id in byte order, equal
// data ids in delivery order, whatever order the rows were stored in.
TEST_P(DolvanValidExtension, SettingsLogIsSortedByDataId) {
    auto db = seeded(
        "insert into valid_extensions values ('zz', 'FIT', 'T');"
        "insert into valid_extensions values ('ab', 'TRL', 'T');"
        "insert into valid_extensions values ('AB', 'RAW', 'T');"
        "insert into valid_extensions values ('ab', 'JIT', 'T');");
    MsgCapture capture;
    const Dolvan_valid_extension table;
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "VALID_EXTENSION settings: ",
                                   "Data id: AB, extension: RAW",
                                   "Data id: ab, extension: TRL",
                                   "Data id: ab, extension: JIT",
                                   "Data id: zz, extension: FIT",
                               }));
    for (const auto& record : capture.records()) EXPECT_EQ(record.severity, Msg::D);
}

}  // namespace
