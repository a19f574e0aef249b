// sys_copy.cpp - whole-file copies that never show a partial file under the
// destination's name, written through the platform's whole-file writer.
#include "trel_sys.h"

#include "sys_fault.h"
#include "trel_wfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool copy_sync_on = true;

// Closes a descriptor without letting close() change errno.
void close_quietly(int fd) {
    if (fd < 0) return;
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Copies `length` bytes from `in` to `out` with plain reads and writes.
bool copy_by_reading(int in, int out, off_t offset, off_t length) {
    char buffer[1 << 16];
    if (lseek(in, offset, SEEK_SET) < 0) return false;
    while (length > 0) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {
            errno = EIO;
            return false;
        }  // the source shrank
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return false;
            done += put;
        }
        length -= got;
    }
    return true;
}

// Copies the whole of `in` (of `length` bytes) into `out`: in the kernel with
// copy_file_range where the file systems allow it, else with sendfile, else by
// reading and writing.
bool copy_contents(int in, int out, off_t length) {
    off_t done = 0;
    while (done < length) {
        ssize_t moved = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(length - done), 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (moved < 0) return false;
        if (moved == 0) {
            errno = EIO;
            return false;
        }
        done += moved;
    }
    while (done < length) {
        off_t offset = done;
        ssize_t moved = sendfile(out, in, &offset, static_cast<size_t>(length - done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) return copy_by_reading(in, out, done, length - done);
        if (moved < 0) return false;
        if (moved == 0) {
            errno = EIO;
            return false;
        }
        done += moved;
    }
    return true;
}

// Gives `out` the mode of a new file and the times of `status`.
bool take_source_attributes(int out, const struct stat& status) {
    if (fchmod(out, static_cast<mode_t>(SYS_new_file_mode())) != 0) return false;
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    return futimens(out, times) == 0;
}

// Copies the open regular file `in` into the whole-file writer `out`: one
// counted "copy" operation.
bool copy_into(int in, const struct stat& status, SYS_wfile* out) {
    if (sys_fault_due(Sys_operation::copy)) return false;
    int fd = SYS_wfile_fd(out);
    return copy_contents(in, fd, status.st_size) && take_source_attributes(fd, status);
}

}  // namespace

extern "C" const char* SYS_file_kind(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        case S_IFLNK: return "a symbolic link";
        default: return "a file of unknown kind";
    }
}

extern "C" unsigned SYS_new_file_mode(void) {
    // umask() can only be read by setting it: set it back at once (the
    // process writes files from one thread).
    mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

extern "C" int SYS_open_regular(const char* path, const char** kind) {
    if (kind != nullptr) *kind = nullptr;
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    // Looked at first so that a device is not even opened (opening some has
    // effects, a tape's rewinding); the check of the open descriptor below
    // is what holds.
    struct stat status;
    if (::stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        if (kind != nullptr) *kind = SYS_file_kind(status.st_mode);
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &status) != 0) {
        close_quietly(fd);
        return -1;
    }
    if (kind != nullptr) *kind = SYS_file_kind(status.st_mode);
    if (!S_ISREG(status.st_mode)) {
        close_quietly(fd);
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close_quietly(fd);
        return -1;
    }
    return fd;
}

extern "C" int SYS_copy_file(const char* source, const char* destination) {
    if (source == nullptr || destination == nullptr || *source == '\0' || *destination == '\0') {
        errno = EINVAL;
        return -1;
    }
    int in = SYS_open_regular(source, nullptr);
    if (in < 0) return -1;
    struct stat status;
    SYS_wfile* out = nullptr;
    if (fstat(in, &status) != 0 ||
        (out = SYS_wfile_open(destination, copy_sync_on ? 0 : SYS_WFILE_DEFER_SYNC)) == nullptr) {
        close_quietly(in);
        return -1;
    }
    bool copied = copy_into(in, status, out);
    close_quietly(in);
    if (!copied) {
        SYS_wfile_abort(out);
        return -1;
    }
    return SYS_wfile_commit(out);
}

extern "C" void SYS_set_copy_sync(int on) { copy_sync_on = on != 0; }

extern "C" int SYS_sync_dirs(const char* const* dirs, int count, int* failed) {
    std::vector<dev_t> synced;
    for (int i = 0; i < count; ++i) {
        if (failed != nullptr) *failed = i;
        if (dirs == nullptr || dirs[i] == nullptr || *dirs[i] == '\0') {
            errno = EINVAL;
            return -1;
        }
        int fd = ::open(dirs[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        if (fd < 0) return -1;
        if (fstat(fd, &status) != 0) {
            close_quietly(fd);
            return -1;
        }
        if (std::find(synced.begin(), synced.end(), status.st_dev) != synced.end()) {
            close_quietly(fd);
            continue;
        }
        if (sys_fault_due(Sys_operation::fsync)) {
            close_quietly(fd);
            return -1;
        }
        int result = syncfs(fd);
        close_quietly(fd);
        if (result != 0) return -1;
        synced.push_back(status.st_dev);
    }
    if (failed != nullptr) *failed = -1;
    return 0;
}

extern "C" int SYS_sync_dir(const char* dir) { return SYS_sync_dirs(&dir, 1, nullptr); }

namespace {

// Reads up to `size` bytes, as many as there are before the end; -1 on an
// error.
ssize_t read_block(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// One regular file opened for a sequential read (as SYS_open_regular opens
// it: a FIFO never blocks the comparison), closed when it goes.
class Sequential_file {
public:
    explicit Sequential_file(const char* path) : _fd(SYS_open_regular(path, nullptr)) {
        if (_fd >= 0) posix_fadvise(_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~Sequential_file() { close_quietly(_fd); }
    Sequential_file(const Sequential_file&) = delete;
    Sequential_file& operator=(const Sequential_file&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

}  // namespace

extern "C" int SYS_compare_files(const char* a, const char* b, char* buffer, size_t block,
                                 unsigned long long* difference, unsigned long long* bytes_read, int* failed) {
    if (a == nullptr || b == nullptr || buffer == nullptr || block == 0 || difference == nullptr || failed == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *difference = 0;
    Sequential_file first(a), second(b);
    *failed = first.fd() < 0 ? 0 : 1;
    if (first.fd() < 0 || second.fd() < 0) return -1;
    char* block_a = buffer;
    char* block_b = buffer + block;
    unsigned long long offset = 0;
    for (;;) {
        ssize_t got_a = read_block(first.fd(), block_a, block);
        *failed = 0;
        if (got_a < 0) return -1;
        ssize_t got_b = read_block(second.fd(), block_b, block);
        *failed = 1;
        if (got_b < 0) return -1;
        if (bytes_read != nullptr) *bytes_read += static_cast<unsigned long long>(got_a);
        std::size_t common = static_cast<std::size_t>(std::min(got_a, got_b));
        if (std::memcmp(block_a, block_b, common) != 0) {
            std::size_t at =
                static_cast<std::size_t>(std::mismatch(block_a, block_a + common, block_b).first - block_a);
            *difference = offset + at + 1;
            return 1;
        }
        if (got_a != got_b) return 1;
        if (got_a == 0) return 0;
        offset += static_cast<unsigned long long>(got_a);
    }
}
