// sys_copy.cpp - whole-file copies that never show a partial file under the
// destination's name.
#include "trel_sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool copy_sync_on = true;

// Closes a descriptor without letting close() change errno.
void close_quietly(int fd)
{
    if (fd < 0) return;
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// The directory part of `path` ("." when it has none).
std::string directory_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file name part of `path`.
std::string name_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies `length` bytes from `in` to `out` with plain reads and writes.
bool copy_by_reading(int in, int out, off_t offset, off_t length)
{
    char buffer[1 << 16];
    if (lseek(in, offset, SEEK_SET) < 0) return false;
    while (length > 0) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) { errno = EIO; return false; }  // the source shrank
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
bool copy_contents(int in, int out, off_t length)
{
    off_t done = 0;
    while (done < length) {
        ssize_t moved = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(length - done), 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (moved < 0) return false;
        if (moved == 0) { errno = EIO; return false; }
        done += moved;
    }
    while (done < length) {
        off_t offset = done;
        ssize_t moved = sendfile(out, in, &offset, static_cast<size_t>(length - done));
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) return copy_by_reading(in, out, done, length - done);
        if (moved < 0) return false;
        if (moved == 0) { errno = EIO; return false; }
        done += moved;
    }
    return true;
}

// Gives `out` the permission bits and the times of `status`, then flushes it
// when the copy sync is on.
bool finish_copy(int out, const struct stat& status)
{
    if (fchmod(out, status.st_mode & 07777) != 0) return false;
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (futimens(out, times) != 0) return false;
    if (copy_sync_on && fsync(out) != 0) return false;
    return true;
}

// Flushes the entries of directory `dir`.
int sync_directory_entries(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = fsync(fd);
    close_quietly(fd);
    return result == 0 ? 0 : -1;
}

// Opens `name` as a temporary only when no live writer holds it: locked,
// still naming the inode locked (a writer that finished may have renamed it
// between our open and our lock), and emptied. A new file is not truncated:
// on ext4 a truncation makes the close start writing the file out at once.
// Returns the descriptor or -1.
int take_over_temporary(const std::string& name)
{
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat held, named;
    bool ours = flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                ::stat(name.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
                (held.st_size == 0 || ftruncate(fd, 0) == 0) && fchmod(fd, 0600) == 0;
    if (ours) return fd;
    close_quietly(fd);
    return -1;
}

}  // namespace

extern "C" int SYS_open_temporary(const char* destination, char* temporary, size_t size)
{
    if (destination == nullptr || *destination == '\0' || temporary == nullptr || size == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string target(destination);
    std::string name = directory_of(target) + "/." + name_of(target) + ".part";
    int fd = take_over_temporary(name);
    if (fd < 0) {
        name += "XXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd < 0) return -1;
        flock(fd, LOCK_EX | LOCK_NB);
    }
    if (name.size() >= size) {
        ::unlink(name.c_str());
        close_quietly(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(temporary, name.c_str(), name.size() + 1);
    return fd;
}

extern "C" int SYS_copy_file(const char* source, const char* destination)
{
    if (source == nullptr || destination == nullptr || *source == '\0' || *destination == '\0') {
        errno = EINVAL;
        return -1;
    }
    int in = ::open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat status;
    if (fstat(in, &status) != 0) {
        close_quietly(in);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {  // only regular files are copied whole
        close_quietly(in);
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    std::string target(destination);
    std::string dir = directory_of(target);
    std::vector<char> temporary_name(target.size() + 32);
    int out = SYS_open_temporary(destination, temporary_name.data(), temporary_name.size());
    if (out < 0) {
        close_quietly(in);
        return -1;
    }
    std::string temporary = temporary_name.data();
    bool copied = copy_contents(in, out, status.st_size) && finish_copy(out, status);
    close_quietly(in);
    // The rename comes before the close: the lock of the temporary lasts until
    // it is in place, so no other writer can take it over half-way.
    if (copied) copied = ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!copied) {
        close_quietly(out);
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return -1;
    }
    if (::close(out) != 0) {  // the data may not have reached the file
        int saved = errno;
        ::unlink(target.c_str());
        errno = saved;
        return -1;
    }
    if (copy_sync_on && sync_directory_entries(dir) != 0) return -1;
    return 0;
}

extern "C" void SYS_set_copy_sync(int on)
{
    copy_sync_on = on != 0;
}

extern "C" int SYS_sync_dir(const char* dir)
{
    if (dir == nullptr || *dir == '\0') {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = syncfs(fd);
    if (result == 0) result = fsync(fd);
    close_quietly(fd);
    return result == 0 ? 0 : -1;
}
