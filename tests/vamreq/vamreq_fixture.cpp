// vamreq_fixture.cpp - helpers of the archive request package's tests.
#include "vamreq_fixture.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace vamreqtest {

Request::Request() { VAMREQ_alloc(&id); }

Request::~Request() { VAMREQ_free(&id); }

// A refused add is recorded as a test failure but does not stop the test, so the caller goes on
// with whatever handle `set` then holds, starting from 0.
VAMREQ_DATASET Request::add_dataset(const std::string& dir, const std::string& name, const std::string& archclass) {
    VAMREQ_DATASET set = 0;
    EXPECT_EQ(0, VAMREQ_add_dataset(&id, dir.c_str(), name.c_str(), archclass.c_str(), &set));
    return set;
}

std::string make_member(const testsupport::TempDir& dir, const std::string& name, time_t mtime) {
    std::string path = dir.file(name);
    testsupport::write_file(path, name + "\n");
    // Set after the write, because writing the file would itself move its modification time to
    // now. The pair is access time, then modification time, in whole seconds.
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(0, utimes(path.c_str(), times)) << "cannot set the time of " << path;
    return path;
}

time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date. The zone
    // is the process's current one, so a ScopedTimeZone must be in place before this call.
    parts.tm_isdst = -1;
    return mktime(&parts);
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
    const char* previous = std::getenv("TZ");
    _had_zone = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (_had_zone) _zone = previous;
    setenv("TZ", zone, 1);
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    // A TZ that was set but empty is put back as empty; one that was absent is removed.
    if (_had_zone) {
        setenv("TZ", _zone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

std::string read_whole(int (*reader)(long, char*, size_t, size_t*), long handle) {
    size_t length = 0;
    EXPECT_EQ(0, reader(handle, nullptr, 0, &length));
    // The 'x' filler makes the terminator check below meaningful: for a text of 5 characters,
    // text[5] is NUL only if the reader wrote it.
    std::vector<char> text(length + 1, 'x');
    size_t again = 0;
    EXPECT_EQ(0, reader(handle, text.data(), text.size(), &again));
    EXPECT_EQ(length, again);
    EXPECT_EQ('\0', text[length]);
    return std::string(text.data(), length);
}

std::string dumped(int (*dump)(VAMREQ*, FILE*), VAMREQ* id, int* status) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    *status = dump(id, stream);
    // Closing flushes the stream and makes `buffer` and `size` final, so it comes before they are
    // read. The buffer then belongs to the caller, hence the free.
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

std::string data_type(VAMREQ request) {
    int status = -1;
    const std::string body = dumped(VAMREQ_dump, &request, &status);
    EXPECT_EQ(0, status);
    // The leading newline ties the key to the start of a line, so the same text inside another
    // value does not match.
    const std::string key = "\nDATATYPE=";
    const size_t start = body.find(key);
    if (start == std::string::npos) return "(no DATATYPE line)";
    const size_t value = start + key.size();
    // In "\nDATATYPE=generic\n" the key starts at 0, the value at 10 and the next newline is at
    // 17, giving 7 characters. Without a closing newline, substr stops at the end of the body.
    return body.substr(value, body.find('\n', value) - value);
}

int file_count(VAMREQ_DATASET dataset) {
    int count = -1;
    EXPECT_EQ(0, VAMREQ_get_file_count(dataset, &count));
    return count;
}

std::vector<std::string> dataset_names(VAMREQ request) {
    std::vector<std::string> names;
    VAMREQ_DATASET_LIST position = 0;
    EXPECT_EQ(0, VAMREQ_dataset_init(request, &position));
    VAMREQ_DATASET dataset = 0;
    while (VAMREQ_dataset_next(&position, &dataset, nullptr, nullptr, nullptr) == 0)
        names.push_back(read_whole(VAMREQ_get_dataset_name, dataset));
    return names;
}

std::vector<std::string> member_names(VAMREQ_DATASET dataset) {
    std::vector<std::string> names;
    VAMREQ_FILE position = 0;
    EXPECT_EQ(0, VAMREQ_file_init(dataset, &position));
    // This probe copies nothing and leaves the position in place; any nonzero status ends the
    // loop.
    while (VAMREQ_get_file_name(position, nullptr, 0, nullptr) == 0) {
        // Read at the position, then copied by file_next into a buffer of
        // its length as it advances.
        const std::string name = read_whole(VAMREQ_get_file_name, position);
        std::vector<char> copied(name.size() + 1, 'x');
        EXPECT_EQ(0, VAMREQ_file_next(&position, copied.data()));
        EXPECT_EQ(name, copied.data());
        names.push_back(name);
    }
    EXPECT_EQ(1, VAMREQ_file_next(&position, nullptr));
    return names;
}

std::vector<std::string> directory_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration order is unspecified, so sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vamreqtest
