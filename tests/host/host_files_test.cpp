// host_files_test.cpp - files in a dataset's directory that cannot hurt
// beyond their dataset: a link where dolvan writes, a member that is not a
// regular file, a member's mode bits, a conversion that meets the file-size
// limit.
#include "host_fixture.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using testsupport::exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

namespace fs = std::filesystem;

// What is outside every directory dolvan owns, and must stay as it is.
const char VICTIM[] = "outside/victim";
const char VICTIM_TEXT[] = "data of someone else\n";
// Where a dangling link points: nothing may be created there.
const char NOWHERE[] = "outside/nowhere";

// The failure line's text of a failed dataset and the modes of what an
// archived one wrote.
struct Expected {
    const char* step;  // the failed step; null when the dataset is archived
    std::string text;  // failed: a part of its messages naming the file (the failure line, or the
        // standard error of the OSF command that met it)
    mode_t mode;  // archived: the mode of every file written for the dataset
};

class HostFiles : public Host_test {
protected:
    // The dataset directory of `dataset`, and the file of it with `suffix`.
    std::string member(const std::string& dataset, const std::string& suffix) const {
        return at("data/" + dataset + "/" + dataset + suffix);
    }

    // Replaces the member of `dataset` with `suffix` by a FIFO.
    void fifo(const std::string& dataset, const std::string& suffix) {
        fs::remove(member(dataset, suffix));
        ASSERT_EQ(mkfifo(member(dataset, suffix).c_str(), 0644), 0);
    }

    // Replaces the member of `dataset` with `suffix` by a listening socket's
    // file (it stays once the socket is closed).
    void socket_file(const std::string& dataset, const std::string& suffix) {
        const std::string path = member(dataset, suffix);
        fs::remove(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }

    // Replaces the member of `dataset` with `suffix` by a character device
    // (a node of /dev/zero; where nodes cannot be made, a link to it).
    void device(const std::string& dataset, const std::string& suffix) {
        const std::string path = member(dataset, suffix);
        fs::remove(path);
        if (mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        }
    }

    // Puts a link to the victim at `path` (its directory made first).
    void link_to_victim(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(symlink(at(VICTIM).c_str(), path.c_str()), 0);
    }

    // Puts a dangling link at every name the request file of `dataset` may
    // take in the next minutes (its name holds its request date).
    void links_at_request_names(const std::string& dataset) {
        fs::create_directories(at("requests"));
        const time_t now = time(nullptr);
        for (time_t second = now - 2; second < now + 180; ++second) {
            char stamp[32];
            struct tm local;
            localtime_r(&second, &local);
            strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
            const std::string name = at("requests/" + std::string(stamp) + "_" + dataset + "_wfc.areq");
            ASSERT_EQ(symlink(at(NOWHERE).c_str(), name.c_str()), 0);
        }
    }

    // Runs dolvan on the two datasets, after the shell commands `setup`
    // (a umask, a file-size limit), within a deadline only a hang meets.
    Host_run run_pair(const std::string& setup, const std::string& first, const std::string& second) {
        return wait(start_program({"/bin/sh", "-c", setup + " exec timeout 300 \"$0\" \"$@\"", DOLVAN_EXE, "--resource",
                                   "dolvan.rsc", "--report", "run.jsonl", first, "wfc", second, "wfc"}));
    }

    // The modes of the files written for archived `dataset`: its copies, its
    // converted trailer, its request file and its OSF.
    void expect_modes(const std::string& dataset, mode_t mode) {
        std::vector<std::string> written{member(dataset, "_trl.fits"), at("osf/ingest/" + dataset + "/wfc")};
        for (const std::string& copy : files_under("ingest"))
            if (copy.find(dataset) != std::string::npos) written.push_back(at(copy));
        for (const std::string& request : files_under("requests"))
            if (request.find(dataset) != std::string::npos) written.push_back(at(request));
        EXPECT_EQ(written.size(), 6u);  // three copies, the trailer, the request file, the OSF
        for (const std::string& file : written) {
            struct stat status;
            ASSERT_EQ(lstat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_mode & 07777, mode) << file;
        }
    }

    // No temporary of an interrupted write is left in the dataset's directory.
    void expect_no_temporary(const std::string& dataset) {
        for (const fs::directory_entry& entry : fs::directory_iterator(at("data/" + dataset)))
            EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    }
};

// Each file that must not reach beyond its dataset, as one row: the fault
// planted in the first dataset of a pair, then a run of both. The first
// fails at its step naming the file and what it is (or is archived, with the
// mode bits a new file gets); the file outside is untouched, no temporary is
// left, and the second dataset of the batch is archived.
TEST_P(HostFiles, NoFileReachesBeyondItsDataset) {
    struct Case {
        const char* label;
        std::string setup;  // shell commands before dolvan starts
        std::function<void(const std::string& dataset)> plant;
        std::function<Expected(const std::string& dataset)> expected;
    };
    const Case cases[] = {
        {"link at the converted trailer's name", "",
         [&](const std::string& ds) { link_to_victim(member(ds, "_trl.fits")); },
         [&](const std::string& ds) {
             return Expected{"assembly", member(ds, "_trl.fits") + " is a symbolic link", 0};
         }},
        {"link at the converted trailer's name of an unfinished archive", "",
         [&](const std::string& ds) {
             // A first run records the archive and fails at its copies.
             const std::string copy = at("ingest/wfc/" + ds + "_raw.fits");
             link_to_victim(copy);
             ASSERT_EQ(run({"--resource", "dolvan.rsc", ds, "wfc"}).status, 2);
             fs::remove(copy);
             fs::remove(member(ds, "_trl.fits"));
             link_to_victim(member(ds, "_trl.fits"));
             // With its trailer's time, the victim would pass for the
             // trailer's conversion if the link were followed.
             struct stat trailer;
             ASSERT_EQ(stat(member(ds, ".trl").c_str(), &trailer), 0);
             const struct timespec times[2] = {trailer.st_atim, trailer.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, at(VICTIM).c_str(), times, 0), 0);
         },
         [&](const std::string& ds) {
             return Expected{"assembly", member(ds, "_trl.fits") + " is a symbolic link", 0};
         }},
        {"link at an ingest copy's name", "",
         [&](const std::string& ds) { link_to_victim(at("ingest/wfc/" + ds + "_raw.fits")); },
         [&](const std::string& ds) {
             return Expected{"copies", "ingest/wfc/" + ds + "_raw.fits is a symbolic link", 0};
         }},
        {"link at the request file's name", "", [&](const std::string& ds) { links_at_request_names(ds); },
         [&](const std::string& ds) {
             return Expected{"request file", "_" + ds + "_wfc.areq is a symbolic link", 0};
         }},
        {"link at the OSF's name", "", [&](const std::string& ds) { link_to_victim(at("osf/ingest/" + ds + "/wfc")); },
         [&](const std::string& ds) {
             return Expected{"osf", "osf/ingest/" + ds + "/wfc is a symbolic link, not an OSF", 0};
         }},
        {"FIFO at the OSF's name", "",
         [&](const std::string& ds) {
             fs::create_directories(at("osf/ingest/" + ds));
             ASSERT_EQ(mkfifo(at("osf/ingest/" + ds + "/wfc").c_str(), 0644), 0);
         },
         [&](const std::string& ds) {
             return Expected{"osf", "osf/ingest/" + ds + "/wfc is not a regular file, not an OSF", 0};
         }},
        {"directory at the OSF's name", "",
         [&](const std::string& ds) { fs::create_directories(at("osf/ingest/" + ds + "/wfc")); },
         [&](const std::string& ds) {
             return Expected{"osf", "osf/ingest/" + ds + "/wfc is not a regular file, not an OSF", 0};
         }},
        {"FIFO as a member", "", [&](const std::string& ds) { fifo(ds, "_flt.fits"); },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, "_flt.fits") + " is a FIFO, not a regular file", 0};
         }},
        {"FIFO as the trailer", "", [&](const std::string& ds) { fifo(ds, ".trl"); },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, ".trl") + " is a FIFO, not a regular file", 0};
         }},
        {"directory as a member", "",
         [&](const std::string& ds) {
             fs::remove(member(ds, "_flt.fits"));
             fs::create_directory(member(ds, "_flt.fits"));
         },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, "_flt.fits") + " is a directory, not a regular file",
                             0};
         }},
        {"device as a member", "", [&](const std::string& ds) { device(ds, "_flt.fits"); },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, "_flt.fits") + " is a character device", 0};
         }},
        {"socket as a member", "", [&](const std::string& ds) { socket_file(ds, "_flt.fits"); },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, "_flt.fits") + " is a socket, not a regular file", 0};
         }},
        {"link to /dev/null as a member", "",
         [&](const std::string& ds) {
             fs::remove(member(ds, "_flt.fits"));
             ASSERT_EQ(symlink("/dev/null", member(ds, "_flt.fits").c_str()), 0);
         },
         [&](const std::string& ds) {
             return Expected{"plan", "Member file " + member(ds, "_flt.fits") + " is a character device", 0};
         }},
        {"members of mode 6777 under umask 077", "umask 077;",
         [&](const std::string& ds) {
             for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"})
                 ASSERT_EQ(chmod(member(ds, suffix).c_str(), 06777), 0);
         },
         [&](const std::string&) {
             return Expected{nullptr, "", 0600};
         }},
        {"members of mode 6777 under umask 022", "umask 022;",
         [&](const std::string& ds) {
             for (const char* suffix : {"_raw.fits", "_flt.fits", ".trl"})
                 ASSERT_EQ(chmod(member(ds, suffix).c_str(), 06777), 0);
         },
         [&](const std::string&) {
             return Expected{nullptr, "", 0644};
         }},
        // 300 KiB: the other dataset's files and the database fit, the
        // conversion of a trailer of 4000 long lines does not.
        {"conversion meeting the file-size limit", "trap '' XFSZ; ulimit -f 600;",
         [&](const std::string& ds) {
             std::string text;
             for (int line = 0; line < 4000; ++line) text += std::string(100, 'a' + line % 26) + "\n";
             write_file(member(ds, ".trl"), text);
         },
         [&](const std::string& ds) {
             return Expected{"assembly",
                             "Error converting text in trailer: cannot write the rows of FITS file " +
                                 member(ds, "_trl.fits") + ": File too large",
                             0};
         }},
    };
    const std::string datasets = make_datasets(2 * static_cast<int>(sizeof cases / sizeof cases[0]));
    fs::create_directories(at("outside"));
    write_file(at(VICTIM), VICTIM_TEXT);
    ASSERT_EQ(chmod(at(VICTIM).c_str(), 0640), 0);
    int pair = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char first[16], second[16];
        std::snprintf(first, sizeof first, "kd%03d", 2 * pair + 1);
        std::snprintf(second, sizeof second, "kd%03d", 2 * pair + 2);
        ++pair;
        c.plant(first);
        const Expected expected = c.expected(first);
        fs::remove(at("run.jsonl"));

        const Host_run result = run_pair(c.setup, first, second);

        const std::multimap<std::string, std::string> statuses = report_statuses(at("run.jsonl"));
        EXPECT_EQ(statuses.count(first), 1u) << result.err;
        EXPECT_EQ(statuses.find(second)->second, "archived") << result.err;
        if (expected.step != nullptr) {
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_EQ(statuses.find(first)->second, "failed") << result.err;
            const std::string line = "[" + std::string(first) + " wfc] failed at " + expected.step + ": ";
            ASSERT_NE(result.err.find(line), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(expected.text), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(statuses.find(first)->second, "archived") << result.err;
            expect_modes(first, expected.mode);
        }
        const std::string trailer = member(first, "_trl.fits");
        if (expected.step != nullptr && std::string(expected.step) == "assembly" && !fs::is_symlink(trailer)) {
            EXPECT_FALSE(exists(trailer)) << "a failed conversion left a file under the FITS name";
        }
        expect_no_temporary(first);
        EXPECT_EQ(read_file(at(VICTIM)), VICTIM_TEXT);
        struct stat victim;
        ASSERT_EQ(stat(at(VICTIM).c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0640u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(at(NOWHERE))));
        EXPECT_EQ(testsupport::list_dir(at("outside")), std::vector<std::string>{"victim"});
    }
}

// The failures whose cause is the file system name the system's reason,
// not what followed from it: a read-only ingest root fails the copies with
// the making of the archive class's directory (EROFS), not with the copy's
// missing directory; a full disk under a trailer's conversion says so
// (ENOSPC), beside the FITS layer's own text, and leaves no file under the
// FITS name and no temporary. Each runs in a mount namespace of its own,
// with a small file system mounted for the fault.
TEST_P(HostFiles, FileSystemFailuresNameTheSystemsReason) {
    const struct {
        const char* label;
        std::string mount;  // shell commands making the fault
        std::string line;  // the failure line's start after the dataset's name
        std::string reason;  // the system's reason, on that line
        std::string left;  // what the dataset's directory holds after the run
    } cases[] = {
        // 24 KiB: the dataset's files fit, their conversion does not.
        {"full disk under the trailer's conversion",
         "mount -t tmpfs -o size=24k tmpfs data/kd001 && cp -p saved/* data/kd001/ &&",
         "failed at assembly: Error converting text in trailer: ", "No space left on device",
         "kd001.trl kd001_flt.fits kd001_raw.fits"},
        {"read-only ingest root", "mount -t tmpfs -o ro tmpfs ingest &&",
         "failed at copies: Error status on file copy: cannot make directory ingest/wfc/", "Read-only file system",
         "kd001.trl kd001_flt.fits kd001_raw.fits kd001_trl.fits"},
    };
    // dolvan runs in the namespace; what it left there is listed before the
    // namespace (and a file system mounted in it) goes.
    const std::string run_and_list =
        " timeout 300 \"$0\" \"$@\"; status=$?; echo left: $(LC_ALL=C ls -A data/kd001); exit $status";
    make_datasets(1);
    fs::create_directories(at("ingest"));
    fs::create_directories(at("saved"));
    for (const fs::directory_entry& file : fs::directory_iterator(at("data/kd001")))
        fs::copy_file(file.path(), at("saved") / file.path().filename());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Host_run result = wait(start_program({"unshare", "-m", "/bin/sh", "-c", c.mount + run_and_list,
                                                    DOLVAN_EXE, "--resource", "dolvan.rsc", "kd001", "wfc"}));
        EXPECT_EQ(result.status, 2) << result.err;
        const std::string::size_type line = result.err.find("[kd001 wfc] " + c.line);
        ASSERT_NE(line, std::string::npos) << result.err;
        const std::string failure = result.err.substr(line, result.err.find('\n', line) - line);
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
        EXPECT_NE(result.out.find("left: " + c.left + "\n"), std::string::npos) << result.out;
    }
}

// File system faults do not depend on the database backend.
INSTANTIATE_TEST_SUITE_P(SQLite, HostFiles, ::testing::Values(testsupport::Backend::sqlite), testsupport::backend_name);

}  // namespace
