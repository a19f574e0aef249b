// osf_store.cpp - the OSF store of the platform commands.
#include "osf_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osf {

namespace {

// Bytes are compared as unsigned char: were they signed, each byte of a UTF-8 character (0x80 and
// up) would be negative, fall below 0x20 and be refused.
bool has_control_character(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Stores `value` into `slot` unless the slot is already filled.
bool set_once(std::string& slot, bool& seen, const std::string& value)
{
    // A repeated option keeps its first value; false here makes parse_arguments stop before it
    // checks the second one.
    if (seen) return false;
    slot = value;
    seen = true;
    return true;
}

bool make_directory(const std::string& dir, std::string& error)
{
    // EEXIST counts as success, so a concurrent creator may make the directory first. It also
    // covers a plain file of that name; the next step inside it then fails and reports the error.
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
    error = "cannot create directory " + dir + ": " + std::strerror(errno);
    return false;
}

std::string osf_content(const Request& request)
{
    // Nothing is escaped: one entry per line holds only because parse_arguments has already
    // refused control characters, line breaks included.
    std::string content = "path=" + request.path + "\n" + "dataset=" + request.dataset + "\n" +
                          "data_id=" + request.data_id + "\n";
    for (const auto& stage : request.stages) content += "stage." + stage.first + "=" + stage.second + "\n";
    return content;
}

// Writes `content` whole into `fd` and flushes it.
bool write_whole(int fd, const std::string& content)
{
    size_t done = 0;
    while (done < content.size()) {
        ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        // write() may take only part of the data: of 100 bytes it may take 60, and the next pass
        // sends the 40 from offset 60.
        done += static_cast<size_t>(put);
    }
    // Flushed before osf_create links the file, so the final name is not given to content still
    // waiting to reach the disk.
    return fsync(fd) == 0;
}

}  // namespace

bool valid_key(const std::string& key)
{
    return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
           !has_control_character(key);
}

bool valid_value(const std::string& value, bool is_stage_id)
{
    if (value.empty() || has_control_character(value)) return false;
    // In a line such as "stage.a=b=done" the first "=" must end the stage id, so an id may not
    // hold one, while a status may.
    return !(is_stage_id && value.find('=') != std::string::npos);
}

bool parse_arguments(int argc, char** argv, bool with_stages, Request& request, std::string& error)
{
    bool seen_path = false, seen_dataset = false, seen_id = false;
    bool stage_open = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            error = "option " + option + " needs a value";
            return false;
        }
        // Taking the value here advances the index past it, so "-p -f" sets the path to "-f".
        std::string value = argv[++i];
        bool ok = true;
        if (option == "-p") {
            ok = set_once(request.path, seen_path, value) && valid_key(value);
        } else if (option == "-f") {
            ok = set_once(request.dataset, seen_dataset, value) && valid_key(value);
        } else if (option == "-t") {
            ok = set_once(request.data_id, seen_id, value) && valid_key(value);
        } else if (with_stages && option == "-c") {
            ok = !stage_open && valid_value(value, true);
            request.stages.emplace_back(value, "");
            stage_open = true;
        } else if (with_stages && option == "-s") {
            ok = stage_open && valid_value(value, false);
            // Without the ok test, a leading "-s" would call back() on an empty vector.
            if (ok) request.stages.back().second = value;
            stage_open = false;
        } else {
            error = "unknown option " + option;
            return false;
        }
        if (!ok) {
            error = "unacceptable or repeated value for " + option + ": \"" + value + "\"";
            return false;
        }
    }
    // The loop catches a second "-c" before its "-s"; this catches a last "-c" left without one.
    if (stage_open) {
        error = "stage " + request.stages.back().first + " has no status (-s)";
        return false;
    }
    if (!seen_path || !seen_dataset || !seen_id) {
        error = "-p PATH, -f DATASET and -t ID are all required";
        return false;
    }
    return true;
}

bool store_root(std::string& root, std::string& error)
{
    const char* value = std::getenv(ROOT_VARIABLE);
    if (value == nullptr || *value == '\0') {
        error = std::string(ROOT_VARIABLE) + " is not set: it must name the OSF root directory";
        return false;
    }
    struct stat status;
    if (stat(value, &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = std::string(ROOT_VARIABLE) + "=" + value + " is not a directory";
        return false;
    }
    root = value;
    return true;
}

std::string osf_file(const std::string& root, const Request& request)
{
    return root + "/" + request.path + "/" + request.dataset + "/" + request.data_id;
}

int osf_exists(const std::string& root, const Request& request, std::string& error)
{
    std::string file = osf_file(root, request);
    struct stat status;
    if (stat(file.c_str(), &status) == 0) return 1;
    // ENOTDIR means that a parent in the path is not a directory, so the OSF cannot exist; other
    // failures leave the answer unknown.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    error = "cannot look up " + file + ": " + std::strerror(errno);
    return -1;
}

int osf_create(const std::string& root, const Request& request, std::string& error)
{
    std::string path_dir = root + "/" + request.path;
    std::string dataset_dir = path_dir + "/" + request.dataset;
    // The parent comes first because mkdir makes one level at a time. Directories made here stay
    // even if a later step fails.
    if (!make_directory(path_dir, error) || !make_directory(dataset_dir, error)) return EXIT_ERROR;
    std::string file = osf_file(root, request);
    // The temporary file sits in the dataset's own directory because link() cannot cross file
    // systems. mkstemp overwrites the X's in place, so this string then holds the real name for
    // link and unlink.
    std::string temporary = dataset_dir + "/." + request.data_id + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        error = "cannot create a file in " + dataset_dir + ": " + std::strerror(errno);
        return EXIT_ERROR;
    }
    bool written = write_whole(fd, osf_content(request));
    // Saved at once, since close() and unlink() may change errno before the message is built. A
    // failed close replaces it only when the write itself succeeded.
    int write_errno = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        error = "cannot write " + temporary + ": " + std::strerror(write_errno);
        return EXIT_ERROR;
    }
    // link() fails when the name exists: the first creator wins, whole.
    int linked = ::link(temporary.c_str(), file.c_str());
    // Kept before unlink() can overwrite it, as it decides between EXIT_EXISTS and EXIT_ERROR. The
    // temporary name goes in either case; after a successful link the content lives on under the
    // final name.
    int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return EXIT_CREATED;
    if (link_errno == EEXIST) return EXIT_EXISTS;
    error = "cannot create " + file + ": " + std::strerror(link_errno);
    return EXIT_ERROR;
}

}  // namespace osf
