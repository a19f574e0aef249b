// dolvan_assembly.cpp - request assembly: the members of a dataset and the
// one assembly of its entry and members.
#include "dolvan_assembly.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dolvan.h"
#include "dolvan_common.h"
#include "dolvan_failure.h"
#include "dolvan_obs.h"
#include "dolvan_valid_extension.h"
#include "msg.h"
#include "trel_exceptions.h"
#include "trel_str.h"
#include "trel_sys.h"

namespace {

bool ends_with_fits(const std::string& name) {
    return name.size() >= FITS_SUFFIX.size() &&
           name.compare(name.size() - FITS_SUFFIX.size(), FITS_SUFFIX.size(), FITS_SUFFIX) == 0;
}

using Failure = Dolvan_failure<No_entry<std::string>>;

// Longest signature looked for at the start of a file.
const std::size_t HEAD_SIZE = 9;

// What the first bytes of a file say it already is, for the files that are
// never converted as text: FITS (its first card is SIMPLE) or compressed data
// (the magic number of gzip, bzip2, xz, zstd or compress). Null for any other.
const char* packed_content(const unsigned char* head, std::size_t length) {
    static const struct {
        const char* kind;
        const char* magic;
        std::size_t size;
    } kinds[] = {
        {"FITS", "SIMPLE  =", 9},
        {"gzip", "\x1f\x8b", 2},
        {"xz",
         "\xfd"
         "7zXZ\0",
         6},
        {"zstd", "\x28\xb5\x2f\xfd", 4},
        {"compress", "\x1f\x9d", 2},
    };
    for (const auto& kind : kinds)
        if (length >= kind.size && std::memcmp(head, kind.magic, kind.size) == 0) return kind.kind;
    // bzip2: "BZh" and the block size digit.
    if (length >= 4 && std::memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9') return "bzip2";
    return nullptr;
}

// What the content of the gathered file `path` already is (packed_content),
// from its first bytes; null also when it cannot be read.
const char* content_of(const std::string& path) {
    const int fd = SYS_open_regular(path.c_str(), nullptr);
    if (fd < 0) return nullptr;
    unsigned char head[HEAD_SIZE];
    const ssize_t length = pread(fd, head, sizeof head, 0);
    ::close(fd);
    return length > 0 ? packed_content(head, static_cast<std::size_t>(length)) : nullptr;
}

// Refuses a dataset two of whose files (`first`, `second`) would both be
// converted to `fits_name`: the second conversion would replace the first,
// whose trailer would never be archived.
[[noreturn]] void refuse_shared_conversion(const std::string& first, const std::string& second,
                                           const std::string& fits_name) {
    const std::string text = "Files " + first + " and " + second + " would both be converted to " + fits_name +
                             ": the dataset is refused before anything is converted";
    Msg msg("");
    msg << sev(Msg::E) << text << endm;
    throw No_entry<std::string>(fits_name, text);
}

// Adds `member` to the request of `task` as `conversion` says (see
// dolvan_assemble).
void add_member(Dolvan& task, const Dolvan_obs& obs, const Dolvan_member& member, Dolvan_conversion conversion) {
    if (conversion == Dolvan_conversion::never) {
        task.add_file_member(member.source);
        return;
    }
    if (!member.converted) {
        dolvan_report_unconverted(obs, member);
        task.add_file_member(member.name);
        dolvan_check_readable(member.name);
        return;
    }
    dolvan_check_readable(member.source);
    // A link under the FITS name is never taken for the conversion:
    // convert_tra refuses it.
    if (conversion == Dolvan_conversion::always || !dolvan_made_from(member.source, member.name) ||
        !dolvan_link_refusal(member.name).empty())
        task.convert_tra(member.source, member.name);
    task.add_file_member(member.name);
}

}  // namespace

std::string dolvan_dataset_directory(const Dolvan_obs& obs) { return obs.get_directory(); }

std::vector<Dolvan_member> dolvan_plan_members(const Dolvan_obs& obs, bool convert,
                                               const std::map<std::string, std::string>& gathered) {
    std::vector<Dolvan_member> members;
    std::map<std::string, std::string> conversions;  // FITS name to its source
    const std::string directory = convert ? dolvan_dataset_directory(obs) : "";
    for (const auto& file : gathered) {
        const bool candidate = convert && !ends_with_fits(file.first);
        const char* packed = candidate ? content_of(file.first) : nullptr;
        if (!candidate || packed != nullptr) {
            members.push_back({file.first, file.first, false, packed != nullptr ? packed : ""});
            continue;
        }
        const std::string fits_name = directory + "/" + obs.get_name() + "_" + STR_lower(file.second) + FITS_SUFFIX;
        const auto earlier = conversions.find(fits_name);
        if (earlier != conversions.end()) refuse_shared_conversion(earlier->second, file.first, fits_name);
        members.push_back({file.first, fits_name, true, ""});
        conversions.emplace(fits_name, file.first);
    }
    // A converted trailer lies beside its source, so a later run gathers it
    // too: it must not become a member a second time.
    std::vector<Dolvan_member> planned;
    for (const Dolvan_member& member : members) {
        if (!member.converted && conversions.count(member.name)) continue;
        planned.push_back(member);
    }
    return planned;
}

void dolvan_check_readable(const std::string& filename) {
    const char* kind = nullptr;
    const int fd = SYS_open_regular(filename.c_str(), &kind);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    Msg msg("");
    if (kind != nullptr) {
        // A directory, FIFO, device or socket is not archived: copying or
        // converting it would fail late or never end.
        const std::string text = "Member file " + filename + " is " + kind + ", not a regular file";
        msg << sev(Msg::E) << text << endm;
        throw Failure(filename, text, kind);
    }
    const std::string reason = std::strerror(errno);
    msg << sev(Msg::E) << "Cannot read member file " << filename << ": " << reason << endm;
    throw Failure(filename, "Cannot read member file " + filename, reason);
}

void dolvan_report_unconverted(const Dolvan_obs& obs, const Dolvan_member& member) {
    if (member.packed.empty()) return;
    Msg msg("");
    msg << sev(Msg::W) << member.source << " is not converted to a FITS table: its content is " << member.packed
        << " already; it is archived as it is, under the name " << obs.get_destination_name(member.source) << endm;
}

bool dolvan_made_from(const std::string& original, const std::string& copy) {
    struct stat source, made;
    if (stat(original.c_str(), &source) != 0 || stat(copy.c_str(), &made) != 0) return false;
    return source.st_mtim.tv_sec == made.st_mtim.tv_sec && source.st_mtim.tv_nsec == made.st_mtim.tv_nsec;
}

std::vector<Dolvan_member> dolvan_assemble(Dolvan& task, const Dolvan_obs& obs, const std::string& archclass,
                                           Dolvan_conversion conversion, Msg* report) {
    task.create_dataset_entry(archclass);
    const std::vector<std::string> extensions = task._ext->get_valid_extension_list(obs.get_data_id());
    const std::map<std::string, std::string> gathered = obs.gather_files(extensions);
    if (gathered.empty()) {
        if (report != nullptr) *report << sev(Msg::E) << " 0 file members are collected for archiving." << endm;
        throw No_entry<std::string>("", "No files for " + obs.get_file_filter());
    }
    const std::vector<Dolvan_member> members = dolvan_plan_members(obs, obs.do_FITS_conversion(), gathered);
    for (const Dolvan_member& member : members) add_member(task, obs, member, conversion);
    return members;
}
