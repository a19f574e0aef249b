// fuzz_request_file.cpp - the archive request files over arbitrary dataset
// names, archive classes, data types and directories: a request file is
// whole (exactly the dump's lines and its end) or absent, its name fits its
// buffer, and no temporary file is left.
//
// Input: fields separated by NUL bytes: the dataset directory, the dataset
// name, the archive class, the data type, the directory handed to the name
// composition, then member file names (looked up in a directory of real files
// when they do not exist as given).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vamreq_public.h"

using fuzzsupport::fail;

namespace {

const time_t REQUEST_DATE = 1700000000;
// Characters of the dataset name that go into the request file's name.
const size_t SHORT_NAME_LENGTH = 19;
const char* const MEMBER_FILES[] = {"member.fits", "odd name.fits", "x;y'z%.trl"};

struct Request {
    std::string dir;
    std::string name;
    std::string archclass;
    std::string data_type;
    std::string name_dir;
    std::vector<std::string> members;
};

Request parse_input(const uint8_t* data, size_t size) {
    std::vector<std::string> parts = fuzzsupport::split(std::string(data, data + size), '\0');
    parts.resize(std::max<size_t>(parts.size(), 5));
    Request request{parts[0], parts[1], parts[2], parts[3], parts[4], {}};
    request.members.assign(parts.begin() + 5, parts.end());
    return request;
}

const std::string& member_dir() {
    static const std::string dir = [] {
        std::string path = fuzzsupport::scratch_file("members");
        mkdir(path.c_str(), 0755);
        for (const char* name : MEMBER_FILES) fuzzsupport::write_bytes(path + "/" + name, nullptr, 0);
        return path;
    }();
    return dir;
}

// The directory the request files go to. The writer lower-cases the whole
// name it composes, so a directory with an upper-case letter would fail every
// write and leave the file checks unexercised.
const std::string& out_dir() {
    static const std::string dir = [] {
        std::string path = fuzzsupport::scratch_file("out");
        for (char c : path)
            if (c >= 'A' && c <= 'Z') fail("the scratch directory must be in lower case (set TMPDIR): " + path);
        mkdir(path.c_str(), 0755);
        return path + "/";
    }();
    return dir;
}

// Whether a failed write is explained by the request itself: a composed name
// too long, or a "/" in the parts of the name taken from the dataset (which
// then names a directory that does not exist).
bool failure_explained(const Request& request, int error) {
    if (error == ENAMETOOLONG) return true;
    return request.name.substr(0, SHORT_NAME_LENGTH).find('/') != std::string::npos ||
           request.archclass.find('/') != std::string::npos;
}

// What `dump` writes for `id`, through a memory stream.
std::string dump_text(int (*dump)(VAMREQ*, FILE*), VAMREQ* id) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&buffer, &length);
    if (stream == nullptr) fail("open_memstream failed");
    int status = dump(id, stream);
    std::fclose(stream);
    std::string text(buffer, length);
    std::free(buffer);
    if (status != VAMREQ_SUCCESS) fail("dump to memory failed: " + std::to_string(status));
    return text;
}

// Writes one request file of `request` (held in `id`) with `create` and checks
// it against the dump plus `ending`; the output directory is left empty.
void check_file(int (*create)(VAMREQ*, const char*, time_t, char*), int (*dump)(VAMREQ*, FILE*),
                const std::string& ending, const Request& request, VAMREQ* id) {
    std::vector<char> filename(VAMREQ_FILENAME_SIZE);
    int status = create(id, out_dir().c_str(), REQUEST_DATE, filename.data());
    int error = errno;
    std::vector<std::string> left = fuzzsupport::list_dir(out_dir());
    if (status != VAMREQ_SUCCESS) {
        if (!left.empty()) fail("failed request left " + left.front());
        if (!failure_explained(request, error)) fail(std::string("request file not written: ") + std::strerror(error));
        return;
    }
    std::string path = filename.data();
    if (left.size() != 1 || out_dir() + left.front() != path) fail("request file not alone under its name: " + path);
    std::string expected = dump_text(dump, id) + ending;
    if (fuzzsupport::read_bytes(path) != expected) fail("request file differs from its dump: " + path);
    unlink(path.c_str());
}

// The composed name fits its buffer and is lower case, or is empty.
void check_name(VAMREQ* id, const std::string& directory) {
    std::vector<char> filename(VAMREQ_FILENAME_SIZE, 'x');
    int status = VAMREQ_filename(id, directory.c_str(), REQUEST_DATE, filename.data());
    std::string name = filename.data();
    if (status != VAMREQ_SUCCESS && !name.empty()) fail("failed name composition left " + name);
    for (char c : name)
        if (c >= 'A' && c <= 'Z') fail("composed name not in lower case: " + name);
}

// The entry reads back as it was given.
void check_entry(VAMREQ id, const Request& request) {
    VAMREQ_DATASET_LIST position = 0;
    VAMREQ_dataset_init(id, &position);
    std::vector<char> name(request.name.size() + 1);
    std::vector<char> archclass(request.archclass.size() + 1);
    if (VAMREQ_dataset_next(&position, nullptr, nullptr, name.data(), archclass.data()) != VAMREQ_SUCCESS)
        fail("dataset entry missing");
    if (request.name != name.data() || request.archclass != archclass.data()) fail("dataset entry changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Request request = parse_input(data, size);
    VAMREQ id = 0;
    VAMREQ_alloc(&id);
    VAMREQ_set_data_type(&id, request.data_type.c_str());
    VAMREQ_DATASET dataset = 0;
    VAMREQ_add_dataset(&id, request.dir.c_str(), request.name.c_str(), request.archclass.c_str(), &dataset);
    for (const std::string& member : request.members) {
        if (VAMREQ_add_file_member(&dataset, member.c_str()) != VAMREQ_SUCCESS)
            VAMREQ_add_file_member(&dataset, (member_dir() + "/" + member).c_str());
    }
    check_entry(id, request);
    check_name(&id, request.name_dir);
    check_file(VAMREQ_create_file, VAMREQ_dump, "#\nEND_FILE\n", request, &id);
    check_file(VAMREQ_create_tape_request, VAMREQ_dump_tape, "#\nEND\n", request, &id);
    VAMREQ_free(&id);
    if (id != 0) fail("released request handle not reset");
    return 0;
}
