// vamreq_fixture.h - what the archive request package's tests share: a request
// released at scope end, member files with chosen modification times, the
// process's time zone for one test, and the request's contents read back
// through the package's iteration and reading operations.
#ifndef DOLVAN_VAMREQ_FIXTURE_H
#define DOLVAN_VAMREQ_FIXTURE_H

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"
#include "vamreq_public.h"

namespace vamreqtest {

// A request allocated on construction and released on destruction.
class Request {
public:
    Request();
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    VAMREQ id = 0;
    // Adds a dataset entry and returns its handle.
    VAMREQ_DATASET add_dataset(const std::string& dir, const std::string& name, const std::string& archclass);
};

// Creates file `name` in `dir` with modification time `mtime` and returns its
// path. Fails the test when it cannot.
std::string make_member(const testsupport::TempDir& dir, const std::string& name, time_t mtime);

// The time of a local date and time of the process's time zone.
time_t local_time(int year, int month, int day, int hour, int minute, int second);

// Sets TZ for the lifetime of the object; restores the earlier value after.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool _had_zone;
    std::string _zone;
};

// A text read whole by one of the package's readers (VAMREQ_get_dataset_name,
// VAMREQ_get_file_name, VAMREQ_get_filename) at `handle`: it asks the length
// first, then reads into a buffer of that length. Fails the test when either
// call does not return 0.
std::string read_whole(int (*reader)(long, char*, size_t, size_t*), long handle);
// What a dump operation writes, as text; its status goes to *status.
std::string dumped(int (*dump)(VAMREQ*, FILE*), VAMREQ* id, int* status);
// The data type of `request`, as its disk request's DATATYPE line gives it.
std::string data_type(VAMREQ request);
// The number of members of `dataset`, as VAMREQ_get_file_count gives it.
int file_count(VAMREQ_DATASET dataset);

// The names of the datasets of `request`, in iteration order.
std::vector<std::string> dataset_names(VAMREQ request);
// The file names of the members of `dataset`, in iteration order.
std::vector<std::string> member_names(VAMREQ_DATASET dataset);
// The names of the entries of directory `dir`, sorted.
std::vector<std::string> directory_entries(const std::string& dir);

}  // namespace vamreqtest

#endif
