// sys_wfile.cpp - whole-file writers: a locked hidden temporary in the
// destination's directory, flushed and renamed into place.
#include "trel_wfile.h"

#include "trel_sys.h"

#include "sys_fault.h"
#include "trel_test_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct SYS_wfile {
    std::string destination;
    std::string temporary;  // the locked temporary; empty for an unnamed one
    std::string
        data_path;  // where the data is written: the temporary, a name in the data directory, or the destination
    std::string data_dir;  // by name: the private directory "<temporary>-data" that holds the data
    int data_dir_fd = -1;  // by name: that directory, open
    int fd = -1;  // the temporary's descriptor, locked while open
    bool defer_sync = false;
    bool by_name = false;
    bool no_replace = false;
    bool unnamed = false;  // the temporary is an O_TMPFILE file: no name until the commit links it
};

namespace {

// Whether a commit flushes its directory's entry (SYS_set_entry_sync).
bool entry_sync_on = true;
// Whether writers use unnamed temporaries where they can (SYS_set_unnamed_temporaries).
bool unnamed_on = true;

// Closes a descriptor without letting close() change errno.
void close_quietly(int fd) {
    if (fd < 0) return;
    int saved = errno;
    ::close(fd);
    errno = saved;
}

// Removes `path` without letting unlink() change errno.
void unlink_quietly(const std::string& path) {
    int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}

// The directory part of `path` ("." when it has none).
std::string directory_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file name part of `path`.
std::string name_of(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Flushes `fd` to disk: one counted "fsync" operation.
bool flush_descriptor(int fd) {
    if (sys_fault_due(Sys_operation::fsync)) return false;
    return fsync(fd) == 0;
}

// Flushes the entries of directory `dir`: one counted "fsync" operation.
bool flush_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool flushed = flush_descriptor(fd);
    close_quietly(fd);
    return flushed;
}

// Flushes the file `path` by name (the data a library wrote there itself).
bool flush_named_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool flushed = flush_descriptor(fd);
    close_quietly(fd);
    return flushed;
}

// Opens `name` as a temporary only when no live writer holds it: locked,
// still naming the inode locked (a writer that finished may have renamed it
// between our open and our lock), and emptied. A new file is not truncated:
// on ext4 a truncation makes the close start writing the file out at once.
// Returns the descriptor or -1.
int take_over_temporary(const std::string& name) {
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

// The usual hidden name of the temporary of `destination`: "<dir>/.<name>.part".
std::string hidden_temporary_of(const std::string& destination) {
    return directory_of(destination) + "/." + name_of(destination) + ".part";
}

// The "/proc/self/fd/<fd>" name of descriptor `fd`.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes the temporary a killed writer left under the usual hidden name
// `name`, unless a live writer holds it: a writer of an unnamed temporary
// takes over no such file, and a rerun must still leave none behind.
void remove_left_temporary(const std::string& name) {
    struct stat left;
    if (::lstat(name.c_str(), &left) != 0) return;
    int fd = take_over_temporary(name);
    if (fd < 0) return;
    unlink_quietly(name);  // while still locked, so that no other writer takes it over half-way
    close_quietly(fd);
}

// Opens an unnamed temporary (O_TMPFILE) in the destination's directory, for
// a writer whose data goes through its descriptor: it has no name, so no
// directory entry is made and removed for it (processes writing into one
// directory then wait for each other's entries only once a file, at the
// commit's link), and a killed writer leaves nothing. False where the file
// system or the system has no such file, or /proc cannot name it for the
// link.
bool open_unnamed_temporary(SYS_wfile& file) {
    int saved = errno;
    int fd = ::open(directory_of(file.destination).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && (fchmod(fd, 0600) != 0 || ::access(descriptor_path(fd).c_str(), F_OK) != 0)) {
        close_quietly(fd);
        fd = -1;
    }
    errno = saved;
    if (fd < 0) return false;
    // Locked as a named temporary is, so that a writer of the named kind
    // never takes it over while it holds a hidden name for a replacing rename.
    flock(fd, LOCK_EX | LOCK_NB);
    remove_left_temporary(hidden_temporary_of(file.destination));
    file.fd = fd;
    file.unnamed = true;
    return true;
}

// Opens the locked temporary of `file`'s destination: an unnamed one where
// it can, else the usual hidden name, or a unique variant while a live
// writer holds it. False with errno set.
bool open_temporary(SYS_wfile& file) {
    if (!file.by_name && unnamed_on && open_unnamed_temporary(file)) return true;
    file.temporary = hidden_temporary_of(file.destination);
    file.fd = take_over_temporary(file.temporary);
    if (file.fd >= 0) return true;
    file.temporary += "XXXXXX";
    file.fd = mkostemp(&file.temporary[0], O_CLOEXEC);
    if (file.fd < 0) return false;
    flock(file.fd, LOCK_EX | LOCK_NB);
    return true;
}

// The name of the data file inside a writer by name's data directory.
const char DATA_NAME[] = "data";

// Removes what a killed writer left at `path`, the data directory of a
// writer by name: the directory and its data file, or a file or link of
// that name (never followed). False with errno set when something stays.
bool remove_data_directory(const std::string& path) {
    struct stat left;
    if (::lstat(path.c_str(), &left) != 0) return errno == ENOENT;
    if (!S_ISDIR(left.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        ::unlinkat(dir, DATA_NAME, 0);
        close_quietly(dir);
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Makes the private data directory of a writer by name (only the holder of
// the temporary writes there, so what is found there was left by a killed
// writer and is removed first). The other library creates its file by a
// name it follows links in; inside a directory of mode 0700 that this
// process made and holds open, and reached through its descriptor
// ("/proc/self/fd/<fd>/data") where /proc can name it, nobody else can put
// a link there or move the directory from under the name. False with errno
// set.
bool make_data_directory(SYS_wfile& file) {
    file.data_dir = file.temporary + "-data";
    if (!remove_data_directory(file.data_dir) || ::mkdir(file.data_dir.c_str(), 0700) != 0) return false;
    file.data_dir_fd = ::open(file.data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Owned as the lock this writer made is (the same file system maps the
    // owner alike), and private.
    struct stat made, lock;
    if (file.data_dir_fd < 0 || fstat(file.data_dir_fd, &made) != 0 || fstat(file.fd, &lock) != 0) return false;
    if (made.st_uid != lock.st_uid || (made.st_mode & 077) != 0) {
        errno = EPERM;  // someone else's directory took the name between the mkdir and the open
        return false;
    }
    const std::string through_descriptor = descriptor_path(file.data_dir_fd);
    const bool named_by_proc = ::access(through_descriptor.c_str(), F_OK) == 0;
    file.data_path = (named_by_proc ? through_descriptor : file.data_dir) + "/" + DATA_NAME;
    return true;
}

// Removes the data directory of a writer by name and what it holds.
void remove_own_data_directory(SYS_wfile& file) {
    int saved = errno;
    if (file.data_dir_fd >= 0) ::unlinkat(file.data_dir_fd, DATA_NAME, 0);
    if (!file.data_dir.empty()) ::rmdir(file.data_dir.c_str());
    close_quietly(file.data_dir_fd);
    file.data_dir_fd = -1;
    errno = saved;
}

// Removes what `file` wrote and releases it. The temporary is removed while
// it is still locked, so that no other writer takes it over half-way.
void discard(SYS_wfile* file) {
    if (file->by_name) remove_own_data_directory(*file);
    if (!file->unnamed) unlink_quietly(file->temporary);
    close_quietly(file->fd);
    delete file;
}

// Gives the unnamed temporary of `file` a hidden name that no file holds:
// the usual "<dir>/.<name>.part" (which the next writer removes should this
// one be killed before its rename), else "<dir>/.<name>.partXXXXXX". False
// with errno set.
bool link_under_hidden_name(const SYS_wfile& file, std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int tried = 0; tried < 100; ++tried) {
        name = hidden_temporary_of(file.destination);
        for (int i = 0; i < 6 && tried > 0; ++i) name += letters[random() % (sizeof letters - 1)];
        if (::linkat(AT_FDCWD, descriptor_path(file.fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// Puts the unnamed temporary of `file` in place: linked to its destination,
// which refuses one that exists; a destination that exists is refused
// (no_replace) or replaced by a rename of a hidden name linked first.
bool link_unnamed(const SYS_wfile& file) {
    const std::string data = descriptor_path(file.fd);
    if (::linkat(AT_FDCWD, data.c_str(), AT_FDCWD, file.destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST || file.no_replace) return false;
    std::string name;
    if (!link_under_hidden_name(file, name)) return false;
    if (::rename(name.c_str(), file.destination.c_str()) == 0) return true;
    unlink_quietly(name);
    return false;
}

// True when a symbolic link stands at `file`'s destination. A rename or a
// link would replace the link itself and never follow it, but a link where a
// file is to be written is refused all the same: someone put it there for a
// reason, and the caller names it.
bool link_at_destination(const SYS_wfile& file) {
    struct stat there;
    return ::lstat(file.destination.c_str(), &there) == 0 && S_ISLNK(there.st_mode);
}

// Puts the data of `file` in place: flushed first unless deferred, then
// renamed while the temporary is still locked. A symbolic link at the
// destination is refused with ELOOP and left as it is.
bool put_in_place(const SYS_wfile& file) {
    if (!file.defer_sync) {
        bool flushed = file.by_name ? flush_named_file(file.data_path) : flush_descriptor(file.fd);
        if (!flushed) return false;
    }
    if (sys_fault_due(Sys_operation::rename)) return false;
    if (link_at_destination(file)) {
        errno = ELOOP;
        return false;
    }
    if (file.unnamed) return link_unnamed(file);
    // The data's own name: in a writer by name's directory, through its
    // descriptor.
    const int from_dir = file.by_name ? file.data_dir_fd : AT_FDCWD;
    const char* from = file.by_name ? DATA_NAME : file.data_path.c_str();
    if (!file.no_replace) return ::renameat(from_dir, from, AT_FDCWD, file.destination.c_str()) == 0;
    // Without replacing: a rename that refuses an existing destination, where
    // the file system has one (no name is left to remove: a file system
    // without a journal is slow to create files soon after many removals);
    // elsewhere (a network file system) a link, which refuses one too, and
    // the removal of the temporary's name.
    if (::renameat2(from_dir, from, AT_FDCWD, file.destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (::linkat(from_dir, from, AT_FDCWD, file.destination.c_str(), 0) != 0) return false;
    int saved = errno;
    ::unlinkat(from_dir, from, 0);
    errno = saved;
    return true;
}

}  // namespace

extern "C" SYS_wfile* SYS_wfile_open(const char* destination, int flags) {
    if (destination == nullptr || *destination == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    SYS_wfile* file = new (std::nothrow) SYS_wfile;
    if (file == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    file->destination = destination;
    file->defer_sync = (flags & SYS_WFILE_DEFER_SYNC) != 0;
    file->by_name = (flags & SYS_WFILE_BY_NAME) != 0;
    file->no_replace = (flags & SYS_WFILE_NO_REPLACE) != 0;
    if (sys_fault_due(Sys_operation::create) || !open_temporary(*file)) {
        int reason = errno;
        delete file;
        errno = reason;
        return nullptr;
    }
    file->data_path = file->unnamed ? file->destination : file->temporary;
    if (file->by_name && !make_data_directory(*file)) {
        discard(file);
        return nullptr;
    }
    return file;
}

extern "C" int SYS_wfile_fd(const SYS_wfile* file) { return file == nullptr || file->by_name ? -1 : file->fd; }

extern "C" const char* SYS_wfile_path(const SYS_wfile* file) { return file == nullptr ? "" : file->data_path.c_str(); }

extern "C" const char* SYS_wfile_destination(const SYS_wfile* file) {
    return file == nullptr ? "" : file->destination.c_str();
}

extern "C" int SYS_wfile_write(SYS_wfile* file, const void* data, size_t size) {
    if (file == nullptr || file->by_name || (data == nullptr && size > 0)) {
        errno = EINVAL;
        return -1;
    }
    if (sys_fault_due(Sys_operation::write)) return -1;
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        ssize_t put = ::write(file->fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        done += static_cast<size_t>(put);
    }
    return 0;
}

extern "C" int SYS_wfile_commit(SYS_wfile* file) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!put_in_place(*file)) {
        discard(file);
        return -1;
    }
    std::string destination = file->destination;
    bool defer_sync = file->defer_sync;
    bool by_name = file->by_name;
    int fd = file->fd;
    if (by_name) {
        remove_own_data_directory(*file);  // empty now: its data was renamed into place
        unlink_quietly(file->temporary);  // the lock, removed while still held
    }
    delete file;
    if (by_name) {
        close_quietly(fd);  // only the lock: the data was closed by its writer
    } else if (::close(fd) != 0) {  // the data may not have reached the file
        unlink_quietly(destination);
        return -1;
    }
    if (!defer_sync && entry_sync_on && !flush_directory(directory_of(destination))) return -1;
    return 0;
}

extern "C" void SYS_set_entry_sync(int on) { entry_sync_on = on != 0; }

extern "C" void SYS_set_unnamed_temporaries(int on) { unnamed_on = on != 0; }

extern "C" void SYS_wfile_abort(SYS_wfile* file) {
    if (file == nullptr) return;
    int saved = errno;
    discard(file);
    errno = saved;
}
