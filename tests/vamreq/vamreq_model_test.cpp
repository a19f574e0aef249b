// vamreq_model_test.cpp - the archive request in memory: building, counting,
// dating, iterating and releasing.
#include "vamreq_public.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "vamreq_fixture.h"

extern "C" int vamreq_c_client_count(const char* path);

using testsupport::TempDir;
using vamreqtest::data_type;
using vamreqtest::dataset_names;
using vamreqtest::file_count;
using vamreqtest::make_member;
using vamreqtest::member_names;
using vamreqtest::read_whole;
using vamreqtest::Request;

namespace {

const time_t untouched = 123456789;

// The request counts no member, with the given status, and has no archive
// date: status 2 and the caller's time left as it was.
void expect_no_member(VAMREQ request, int count_status) {
    int count = -1;
    EXPECT_EQ(count_status, VAMREQ_get_count(request, &count));
    EXPECT_EQ(0, count);
    time_t archdate = untouched;
    EXPECT_EQ(2, VAMREQ_get_archdate(request, &archdate));
    EXPECT_EQ(untouched, archdate);
}

}  // namespace

// A fresh request counts 0 with status 2, has no archive date, no request
// file name and no data type, and iterates to its end at once.
TEST(VamreqModel, FreshRequestIsEmpty) {
    Request request;
    ASSERT_NE(0, request.id);
    EXPECT_EQ("", read_whole(VAMREQ_get_filename, request.id));
    EXPECT_EQ("", data_type(request.id));

    expect_no_member(request.id, 2);

    VAMREQ_DATASET_LIST position = -1;
    EXPECT_EQ(0, VAMREQ_dataset_init(request.id, &position));
    EXPECT_EQ(1, VAMREQ_dataset_next(&position, nullptr, nullptr, nullptr, nullptr));
}

// Datasets without members count 0 with status 0 but still have no archive
// date; each iterates to its end at once.
TEST(VamreqModel, DatasetsWithoutMembers) {
    Request request;
    VAMREQ_DATASET first = request.add_dataset("/data/a/", "a", "cal");
    request.add_dataset("/data/b/", "b", "cal");

    expect_no_member(request.id, 0);
    EXPECT_TRUE(member_names(first).empty());
}

// A zero request or dataset handle: nothing to work on, positions cleared,
// counts zero; a null or exhausted position ends an iteration.
TEST(VamreqModel, ZeroHandlesAndPositions) {
    expect_no_member(0, 2);

    VAMREQ_DATASET_LIST datasets = -1;
    EXPECT_EQ(2, VAMREQ_dataset_init(0, &datasets));
    EXPECT_EQ(0, datasets);
    VAMREQ_FILE files = -1;
    EXPECT_EQ(2, VAMREQ_file_init(0, &files));
    EXPECT_EQ(0, files);

    char name[16] = "kept";
    EXPECT_EQ(1, VAMREQ_dataset_next(nullptr, nullptr, nullptr, name, nullptr));
    EXPECT_EQ(1, VAMREQ_dataset_next(&datasets, nullptr, nullptr, name, nullptr));
    EXPECT_EQ(1, VAMREQ_file_next(nullptr, name));
    EXPECT_EQ(1, VAMREQ_file_next(&files, name));
    EXPECT_STREQ("kept", name);
}

// Datasets and members come back in the order they were added, duplicates
// included, and each count is the sum of the members.
TEST(VamreqModel, OrderOfAdditionIsKept) {
    TempDir dir;
    Request request;
    std::vector<std::string> names = {"d3", "d1", "d2", "d1"};
    std::vector<VAMREQ_DATASET> sets;
    for (const auto& name : names) sets.push_back(request.add_dataset("/data/", name, "cal"));
    EXPECT_EQ(names, dataset_names(request.id));

    std::vector<std::string> paths = {make_member(dir, "c", 10), make_member(dir, "a", 20), make_member(dir, "b", 30)};
    paths.push_back(paths[0]);
    for (const auto& path : paths) ASSERT_EQ(0, VAMREQ_add_file_member(&sets[1], path.c_str()));
    ASSERT_EQ(0, VAMREQ_add_file_member(&sets[3], paths[2].c_str()));

    EXPECT_EQ(paths, member_names(sets[1]));
    EXPECT_EQ(std::vector<std::string>{paths[2]}, member_names(sets[3]));
    EXPECT_TRUE(member_names(sets[0]).empty());
    int count = -1;
    EXPECT_EQ(0, VAMREQ_get_count(request.id, &count));
    EXPECT_EQ(5, count);
    EXPECT_EQ(4, file_count(sets[1]));
    EXPECT_EQ(0, file_count(sets[0]));
}

// A member whose file cannot be examined is refused with status 3 and errno
// telling why, leaving the dataset as it was; a later member becomes the next
// (or first) one.
TEST(VamreqModel, FailedMemberLeavesDatasetUnchanged) {
    struct Case {
        const char* label;
        int members_before;
        const char* bad_name;  // in the temporary directory
        int expected_errno;
    };
    const Case cases[] = {
        {"missing file as the first member", 0, "missing", ENOENT},
        {"missing file after two members", 2, "missing", ENOENT},
        {"dangling symbolic link", 1, "dangling", ENOENT},
        {"path through a regular file", 1, "plain/inside", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));
        testsupport::write_file(dir.file("plain"), "x");
        Request request;
        VAMREQ_DATASET set = request.add_dataset("/data/", "set", "cal");
        std::vector<std::string> expected;
        for (int i = 0; i < c.members_before; ++i) {
            expected.push_back(make_member(dir, "m" + std::to_string(i), 100 + i));
            ASSERT_EQ(0, VAMREQ_add_file_member(&set, expected.back().c_str()));
        }

        errno = 0;
        EXPECT_EQ(3, VAMREQ_add_file_member(&set, dir.file(c.bad_name).c_str()));
        EXPECT_EQ(c.expected_errno, errno);
        EXPECT_EQ(c.members_before, file_count(set));
        EXPECT_EQ(expected, member_names(set));

        expected.push_back(make_member(dir, "later", 50));
        EXPECT_EQ(0, VAMREQ_add_file_member(&set, expected.back().c_str()));
        EXPECT_EQ(expected, member_names(set));
        int count = -1;
        EXPECT_EQ(0, VAMREQ_get_count(request.id, &count));
        EXPECT_EQ(c.members_before + 1, count);
    }
}

// The path is stored exactly as passed, relative or through a link, and the
// time is the modification time of the file the link leads to.
TEST(VamreqModel, MemberPathAsPassedTimeOfTarget) {
    TempDir dir;
    std::string target = make_member(dir, "target", 4000);
    ASSERT_EQ(0, symlink("target", dir.file("link").c_str()));
    Request request;
    VAMREQ_DATASET set = request.add_dataset("/data/", "set", "cal");
    std::string through_link = dir.path() + "/./link";
    ASSERT_EQ(0, VAMREQ_add_file_member(&set, through_link.c_str()));

    EXPECT_EQ(std::vector<std::string>{through_link}, member_names(set));
    time_t archdate = 0;
    EXPECT_EQ(0, VAMREQ_get_archdate(request.id, &archdate));
    EXPECT_EQ(4000, archdate);
}

// The archive date is the latest modification time over every member of
// every dataset, whatever the order; it never goes below 0.
TEST(VamreqModel, ArchiveDateIsLatestMember) {
    struct Case {
        const char* label;
        std::vector<std::vector<time_t>> datasets;  // member times per dataset
        time_t expected;
    };
    const std::vector<Case> cases = {
        {"latest first", {{300, 100, 200}}, 300},
        {"latest in the middle", {{100, 300, 200}}, 300},
        {"latest last", {{100, 200, 300}}, 300},
        {"spread over datasets", {{100}, {}, {200}, {300}}, 300},
        {"latest in the first dataset", {{300}, {100, 200}}, 300},
        {"all before the epoch", {{-500, -100}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Request request;
        int serial = 0;
        for (const auto& times : c.datasets) {
            VAMREQ_DATASET set = request.add_dataset("/data/", "set", "cal");
            for (time_t when : times) {
                std::string path = make_member(dir, "m" + std::to_string(serial++), when);
                ASSERT_EQ(0, VAMREQ_add_file_member(&set, path.c_str()));
            }
        }
        time_t archdate = untouched;
        EXPECT_EQ(0, VAMREQ_get_archdate(request.id, &archdate));
        EXPECT_EQ(c.expected, archdate);
    }
}

// dataset_next fills only the outputs asked for; the others stay as they
// were. Each output is a copy of the stored text.
TEST(VamreqModel, DatasetNextSkipsNullOutputs) {
    Request request;
    VAMREQ_DATASET added = request.add_dataset("/data/x/", "ab1234xyz", "cal");

    VAMREQ_DATASET_LIST position = 0;
    ASSERT_EQ(0, VAMREQ_dataset_init(request.id, &position));
    VAMREQ_DATASET set = 0;
    char name[40] = "";
    EXPECT_EQ(0, VAMREQ_dataset_next(&position, &set, nullptr, name, nullptr));
    EXPECT_EQ(added, set);
    EXPECT_STREQ("ab1234xyz", name);
    EXPECT_EQ(1, VAMREQ_dataset_next(&position, &set, nullptr, name, nullptr));

    ASSERT_EQ(0, VAMREQ_dataset_init(request.id, &position));
    char dir[4096] = "";
    char archclass[40] = "";
    EXPECT_EQ(0, VAMREQ_dataset_next(&position, nullptr, dir, nullptr, archclass));
    EXPECT_STREQ("/data/x/", dir);
    EXPECT_STREQ("cal", archclass);
}

// VAMREQ_add_dataset stores its directory as the platform translates it,
// whatever its length: a set variable's reference ($NAME, ${NAME}) is
// expanded, an unset one stays as written. VAMREQ_add_resolved_dataset
// stores it exactly as passed, a "$" never expanded.
TEST(VamreqModel, DirectoryIsTranslatedUnlessResolved) {
    const std::string long_dir = "/top/" + std::string(5000, 'd') + "/";
    setenv("VAMREQ_TEST_ROOT", "/archive/root", 1);
    unsetenv("VAMREQ_TEST_UNSET");
    const struct {
        std::string dir;
        std::string translated;
    } cases[] = {
        {"/plain/dir/", "/plain/dir/"},
        {"/data/$VAMREQ_TEST_ROOT/x/", "/data//archive/root/x/"},
        {"${VAMREQ_TEST_ROOT}/y/", "/archive/root/y/"},
        {"$VAMREQ_TEST_ROOT" + long_dir, "/archive/root" + long_dir},
        {"/data/$VAMREQ_TEST_UNSET/z/", "/data/$VAMREQ_TEST_UNSET/z/"},
        {long_dir, long_dir},
    };
    for (const auto& c : cases) {
        for (bool resolved : {false, true}) {
            SCOPED_TRACE(c.dir.substr(0, 40) + (resolved ? ", resolved" : ", translated"));
            Request request;
            VAMREQ_DATASET set = 0;
            ASSERT_EQ(0, resolved ? VAMREQ_add_resolved_dataset(&request.id, c.dir.c_str(), "set", "cal", &set)
                                  : VAMREQ_add_dataset(&request.id, c.dir.c_str(), "set", "cal", &set));
            VAMREQ_DATASET_LIST position = 0;
            ASSERT_EQ(0, VAMREQ_dataset_init(request.id, &position));
            std::vector<char> stored(c.translated.size() + c.dir.size() + 1, 'x');
            VAMREQ_DATASET found = 0;
            ASSERT_EQ(0, VAMREQ_dataset_next(&position, &found, stored.data(), nullptr, nullptr));
            EXPECT_EQ(found, set);
            EXPECT_EQ(resolved ? c.dir : c.translated, stored.data());
        }
    }
    unsetenv("VAMREQ_TEST_ROOT");
}

// The readers report the whole length of a stored text and copy at most
// size - 1 of its characters and a NUL, like snprintf: a buffer of any size
// is safe, and only one of length + 1 or more gets the whole text.
TEST(VamreqModel, ReadersCopyBoundedAndReportLength) {
    TempDir dir;
    const std::string name = "abcdefgh";  // the dataset's name: 8 characters
    const std::string path = make_member(dir, "member", 1);
    Request request;
    VAMREQ_DATASET set = request.add_dataset("/d/", name, "cal");
    ASSERT_EQ(0, VAMREQ_add_file_member(&set, path.c_str()));
    VAMREQ_FILE position = 0;
    ASSERT_EQ(0, VAMREQ_file_init(set, &position));

    const struct {
        size_t size;
        const char* copied;  // what the buffer holds after the call
    } cases[] = {
        {0, "untouched"}, {1, ""}, {2, "a"}, {8, "abcdefg"}, {9, "abcdefgh"}, {16, "abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[32] = "untouched";
        size_t length = 0;
        EXPECT_EQ(0, VAMREQ_get_dataset_name(set, buffer, c.size, &length));
        EXPECT_EQ(name.size(), length);
        EXPECT_STREQ(c.copied, buffer);
    }
    // The length alone, the text alone.
    size_t length = 0;
    EXPECT_EQ(0, VAMREQ_get_file_name(position, nullptr, 0, &length));
    EXPECT_EQ(path.size(), length);
    std::vector<char> whole(path.size() + 1, 'x');
    EXPECT_EQ(0, VAMREQ_get_file_name(position, whole.data(), whole.size(), nullptr));
    EXPECT_EQ(path, whole.data());
    // Reading a member does not advance its position.
    EXPECT_EQ(path, read_whole(VAMREQ_get_file_name, position));
    EXPECT_EQ(std::vector<std::string>{path}, member_names(set));
}

// The readers on a zero handle or an exhausted position: nothing to read
// (status 2, or 1 for the position), nothing written; a zero dataset counts
// no member.
TEST(VamreqModel, ReadersOnZeroHandles) {
    char buffer[16] = "kept";
    size_t length = 77;
    EXPECT_EQ(2, VAMREQ_get_dataset_name(0, buffer, sizeof buffer, &length));
    EXPECT_EQ(2, VAMREQ_get_filename(0, buffer, sizeof buffer, &length));
    EXPECT_EQ(1, VAMREQ_get_file_name(0, buffer, sizeof buffer, &length));
    EXPECT_STREQ("kept", buffer);
    EXPECT_EQ(77u, length);
    int count = -1;
    EXPECT_EQ(2, VAMREQ_get_file_count(0, &count));
    EXPECT_EQ(0, count);

    Request request;
    VAMREQ_DATASET set = request.add_dataset("/d/", "empty", "cal");
    VAMREQ_FILE position = -1;
    ASSERT_EQ(0, VAMREQ_file_init(set, &position));
    EXPECT_EQ(1, VAMREQ_get_file_name(position, buffer, sizeof buffer, &length));
    EXPECT_STREQ("kept", buffer);
}

// Texts are copies: changing the caller's buffers afterwards changes nothing;
// a new data type replaces the old one.
TEST(VamreqModel, TextsAreCopied) {
    Request request;
    char name[] = "name1";
    char type[] = "generic";
    VAMREQ_DATASET set = 0;
    ASSERT_EQ(0, VAMREQ_add_dataset(&request.id, "/d/", name, "cal", &set));
    ASSERT_EQ(0, VAMREQ_set_data_type(&request.id, type));
    name[0] = 'X';
    type[0] = 'X';
    EXPECT_EQ("name1", read_whole(VAMREQ_get_dataset_name, set));
    EXPECT_EQ("generic", data_type(request.id));
    ASSERT_EQ(0, VAMREQ_set_data_type(&request.id, "science"));
    EXPECT_EQ("science", data_type(request.id));
}

// Releasing a filled request clears the handle; a zero handle is accepted.
TEST(VamreqModel, FreeClearsHandle) {
    TempDir dir;
    VAMREQ request = 0;
    ASSERT_EQ(0, VAMREQ_alloc(&request));
    ASSERT_NE(0, request);
    VAMREQ_DATASET set = 0;
    ASSERT_EQ(0, VAMREQ_add_dataset(&request, "/d/", "a", "cal", &set));
    std::string path = make_member(dir, "m", 1);
    ASSERT_EQ(0, VAMREQ_add_file_member(&set, path.c_str()));
    ASSERT_EQ(0, VAMREQ_set_data_type(&request, "generic"));
    VAMREQ_free(&request);
    EXPECT_EQ(0, request);
    VAMREQ_free(&request);
    EXPECT_EQ(0, request);
}

// The status texts, each with one blank before and after; an unknown status
// is named.
TEST(VamreqModel, StatusTexts) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {0, " successful completion "}, {1, " warning "},        {2, " error "},
        {3, " system error "},          {7, "unknown status 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(c.text, VAMREQ_perror(c.status));
    }
    EXPECT_EQ(0, VAMREQ_errno);
}

// The header and the operations serve a C client.
TEST(VamreqModel, UsableFromC) {
    TempDir dir;
    EXPECT_EQ(1, vamreq_c_client_count(make_member(dir, "m", 1).c_str()));
}

// Running out of memory writes the package's message and ends the process
// with status 1. An address space limit cannot be combined with the address
// sanitizer (its shadow memory alone exceeds any such limit), so the
// sanitizer build leaves this case out; the plain build, which CI runs too,
// has it.
#if !defined(__SANITIZE_ADDRESS__)
TEST(VamreqModelDeathTest, OutOfMemoryEndsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run_out_of_memory = [] {
        const size_t text_size = 64u << 20;
        std::string huge(text_size, 'x');
        VAMREQ request = 0;
        VAMREQ_alloc(&request);
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
        fclose(statm);
        limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (8u << 20);
        setrlimit(RLIMIT_AS, &limit);
        VAMREQ_set_data_type(&request, huge.c_str());
        _exit(4);
    };
    EXPECT_EXIT(run_out_of_memory(), testing::ExitedWithCode(1), "^TREL: Out of memory\n$");
}
#endif
