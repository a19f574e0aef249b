// dolvan_assembly.h - request assembly: the members a dataset's gathered files
// make, and the one assembly of a dataset's entry and members that serves the
// task's process_generic and the driver's plan and rerun, each with its rule
// for when a trailer is converted. Private to the library's units.
#ifndef DOLVAN_ASSEMBLY_H
#define DOLVAN_ASSEMBLY_H

#include <map>
#include <string>
#include <vector>

class Dolvan;
class Dolvan_obs;
class Msg;

// One member that request assembly makes of a gathered file.
struct Dolvan_member {
    std::string source;  // the gathered file
    std::string name;  // the member's file name: `source`, or its FITS conversion
    bool converted;  // true when `name` is to be converted from `source`
    // For a file that the conversion would take but whose content is FITS or
    // compressed already ("FITS", "gzip", ...): what it holds; else empty.
    std::string packed;
};

// When an assembly converts a trailer (a member whose `converted` is true).
enum class Dolvan_conversion {
    // Never (the plan): the trailer stands in the request as its ASCII
    // source, whose modification time its conversion takes, so the archive
    // date is that of the archive; no member is opened.
    never,
    // Always (a new archive): every trailer is converted anew.
    always,
    // When its conversion is missing or was not made from the trailer as it
    // is now (dolvan_made_from): an unfinished archive keeps what an earlier
    // run converted.
    when_stale
};

// The dataset directory of `obs`, as searched and as the request file names
// it: Dolvan_obs::get_directory (DATASET_DIR translated, its first
// "<DATASET_NAME>" replaced by the dataset name, made absolute; one with
// pattern characters is the directory its files were found in). Passes on the
// rule set's failures.
std::string dolvan_dataset_directory(const Dolvan_obs& obs);

// The members that an assembly makes of `gathered` (file name to upper-case
// extension, as Dolvan_obs::gather_files returns it), in the order it adds
// them. With `convert`, a file whose name does not end in ".fits" becomes its
// conversion dolvan_dataset_directory + "/" + dataset name + "_" + lower-case
// extension + ".fits", unless its content is FITS already (its first card is
// SIMPLE) or compressed (gzip, bzip2, xz, zstd or compress, by their magic
// numbers): such a file is a member under its own name, with what it holds in
// `packed` (dolvan_report_unconverted tells the operator; planning writes
// nothing, so that a dry run, a verify or a rerun with nothing to do never
// warns of a conversion). A gathered file that is the conversion of another
// gathered file is left out, since it is added as that conversion.
// Converts nothing. Two files that would both become one conversion (abc.trl
// and abc_x.trl with the extension TRL) throw No_entry naming both files and
// the conversion, after an error message.
std::vector<Dolvan_member> dolvan_plan_members(const Dolvan_obs& obs, bool convert,
                                               const std::map<std::string, std::string>& gathered);

// Returns when `filename` is a regular file (a link is followed to it) that
// can be opened for reading; it is opened without blocking and examined on
// the open descriptor (SYS_open_regular), then closed. A directory, FIFO,
// device or socket: writes "Member file " + name + " is " + what it is + ",
// not a regular file" at Msg::E and throws No_entry with that text (entry:
// the name). A file that cannot be opened: writes "Cannot read member file "
// + name + ": " + the system's reason at Msg::E and throws No_entry "Cannot
// read member file " + name (entry: the name) carrying that reason
// (dolvan_failure.h).
void dolvan_check_readable(const std::string& filename);

// For a planned member that is FITS or compressed already (`packed` set),
// writes at Msg::W what is done with it: "<source> is not converted to a FITS
// table: its content is <packed> already; it is archived as it is, under the
// name <destination name>" (Dolvan_obs::get_destination_name of `obs`, the
// name of its ingest copy). Nothing for any other member. An assembly that
// would convert calls it for each member it adds.
void dolvan_report_unconverted(const Dolvan_obs& obs, const Dolvan_member& member);

// True when `copy` exists with the modification time of `original`: a whole
// copy (copies take their source's time) or a conversion (a FITS trailer
// takes its source's time) of it as it is now. False when either is missing.
bool dolvan_made_from(const std::string& original, const std::string& copy);

// Assembles the request of `task` for the dataset `obs` (which must be the
// task's `_obs`): adds one dataset entry (kept whatever follows) with archive
// class `archclass`, gathers the files whose extension the valid extension
// table allows for `obs`'s data id, and adds a member for each of
// dolvan_plan_members (conversion as `obs` asks for it), in that order. A
// trailer is converted as `conversion` says and added as its conversion; with
// `never` it is added as its source. A member that is FITS or compressed
// already is reported (dolvan_report_unconverted), except with `never`, which
// writes nothing of conversions. Every member is checked readable
// (dolvan_check_readable: a file after it has been added, a trailer before it
// is converted), except with `never`, which opens nothing. Returns the
// members added.
// Throws No_entry "No files for " + the file filter when nothing is gathered,
// after " 0 file members are collected for archiving." at Msg::E on `report`
// when it is not null (process_generic's message; the driver's assemblies
// leave it out). Passes on the exceptions of the checks, convert_tra,
// add_file_member, the rule set and the valid extension table; members added
// before a failure stay.
std::vector<Dolvan_member> dolvan_assemble(Dolvan& task, const Dolvan_obs& obs, const std::string& archclass,
                                           Dolvan_conversion conversion, Msg* report);

#endif
