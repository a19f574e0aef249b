// dolvan_obs.h - the rule set of one dataset: its data id's resource class,
// the search for its files, their extensions and their names in ingest.
//
// The host's per-dataset driver builds one Dolvan_obs per dataset and lends
// it to the task, which only reads it. A rule set is complete when its
// constructor returns and never changes afterwards; every operation is const.
// Every operation that logs opens its own Msg stream with an empty caller.
#ifndef DOLVAN_OBS_H
#define DOLVAN_OBS_H

#include "dolvan_api.h"

#include <map>
#include <string>
#include <vector>

class Trel_env;

// Keys of a data id's rule set that the task names too, and the placeholder
// that DATASET_DIR or DATASET_FILTER holds for the dataset's name.
const std::string DATASET_DIR = "DATASET_DIR";
const std::string CONVERT_ASCII = "CONVERT_ASCII";
const std::string NAME_PLACEHOLDER = "<DATASET_NAME>";

class DOLVAN_API Dolvan_obs {
public:
    // Builds the rule set of dataset `name` of data id `data_id`. Both are
    // kept unchanged; the resource class read is STR_upper(data_id) + ".",
    // its items keyed by their bare names. Optional items absent from the
    // class leave their defaults, each with one "found NO keyword" debug line:
    // RENAME_FILES, REMOVE_DANGLE, CONVERT_ASCII and EMBEDDED_EXT false (a
    // flag is true when its value starts with "Y" or "y"),
    // ASCII_TRAILER_EXTENSION "tra", FITS_TRAILER_EXTENSION "trl",
    // NUMBER_EXT_DELIMETER 1 (read like atoi: leading integer, 0 when there is
    // none), INGEST_DATA_ID the data id. Ends with an empty message.
    // Throws:
    //  - Bad_val<std::string> (entry: the name) when `name` is empty, is "."
    //    or "..", or holds "/" or a control character: such a name would
    //    search another directory or add lines to the request file;
    //  - No_entry<std::string> "Data id not supported" (after logging "The
    //    data_id, <data id> is not supported") when the class has no item.
    Dolvan_obs(const Trel_env& env, const std::string& name, const std::string& data_id);
    ~Dolvan_obs();

    // A copy of the value of item `key` of the class (exact, case-sensitive
    // lookup). Throws No_entry<std::string> whose entry and text are `key`
    // after the debug line "For data_id <data id>, found NO keyword <key>".
    std::string get_res(const std::string& key) const;
    // The value of optional item `key` into `value`; false, with `value`
    // untouched, when the class has no such item (logged as get_res logs
    // it). Nothing is thrown: the items of each dataset's class are read
    // this way, a dozen of them missing in a usual class.
    bool read_optional(const std::string& key, std::string& value) const;

    // The dataset's directory, as it is searched and as the request file
    // names it, resolved anew at each call: DATASET_DIR with its environment
    // references ($NAME, ${NAME}; FILE_os_name) expanded, then its first
    // "<DATASET_NAME>" replaced by the dataset name (so that a "$" of the
    // name is never expanded), made absolute against the current directory
    // when it is relative (a leading "./" dropped; an empty directory stays
    // empty and stands for the root, as "/" + filter). DATASET_DIR keeps its
    // pattern meaning (* ? [ ] \), while the name and the current directory
    // match only themselves: a directory with pattern characters is the one
    // directory in which the search of get_file_filter finds the dataset's
    // files ("store/*/<DATASET_NAME>" gives store/2026/ab12cd), or stays as
    // written when it finds none. Throws the No_entry of get_res for an
    // absent DATASET_DIR (or, for a directory with pattern characters,
    // DATASET_FILTER), and Bad_val (entry: the directory as written) when the
    // current directory cannot be known, or when the dataset's files lie in
    // more than one directory that the pattern matches (naming two of them).
    std::string get_directory() const;

    // The directory search pattern of the dataset's files, composed anew at
    // each call: the directory (get_directory) + "/" + DATASET_FILTER, the
    // first "<DATASET_NAME>" of DATASET_DIR + "/" + DATASET_FILTER being the
    // one replaced by the dataset name (the filter's own when the directory
    // has none; later placeholders stay as written). What the dataset name
    // and the current directory bring in is escaped, so that it matches
    // literally, and so is a directory found for a pattern; the operator's
    // DATASET_DIR and DATASET_FILTER keep their pattern meaning. Throws the
    // No_entry of get_res for an absent DATASET_FILTER (read first) or
    // DATASET_DIR, Bad_val (entry and text naming the filter) when neither
    // holds a placeholder, and the failures of get_directory.
    std::string get_file_filter() const;

    // Writes one Msg::W warning for each data id class of `env` whose
    // DATASET_DIR and DATASET_FILTER both hold "<DATASET_NAME>": only the
    // first placeholder, the directory's, is replaced by the dataset name, so
    // the filter's matches only names that hold the placeholder's text
    // itself, and every dataset of the class would fail with "No files for".
    // The warning names the class and both items. Meant for start-up, before
    // any dataset; reads nothing but `env`'s items and throws nothing.
    static void warn_of_kept_placeholders(const Trel_env& env);

    std::string get_name() const;
    std::string get_data_id() const;
    std::string get_tra_extension() const;
    std::string get_trl_extension() const;
    std::string get_ingest_dataid() const;
    // Whether ASCII trailers are converted to FITS (CONVERT_ASCII).
    bool do_FITS_conversion() const;

    // Every file of the directory search over get_file_filter() whose
    // extension (extract_extension) is in `valid_ext`: the map goes from the
    // path as the search returned it to its upper-case extension, ordered
    // byte by byte. An entry matches when it equals the extension ignoring
    // case; the entry "*" matches every extension. An empty list keeps
    // nothing. Each step is logged at Msg::D, type "DEBUG".
    // Throws Bad_val "Error creating OSFILE context" when the search cannot
    // start, and passes on the failures of get_file_filter and, for the first
    // ill-formed file name, of extract_extension: then nothing is returned.
    // The search is always ended before the operation returns or throws.
    std::map<std::string, std::string> gather_files(std::vector<std::string> valid_ext) const;

    // The upper-case extension of `file_name` (the whole path is searched,
    // directory included), under the first form that applies:
    //  1. underscore form, when the path holds ".fits" (its last occurrence
    //     is the end) or, with EMBEDDED_EXT, a dot (the last one is the end):
    //     the text after the NUMBER_EXT_DELIMETER-th "_" counted leftwards
    //     from the end, up to the end; empty when that number is 0 or less;
    //  2. dangle form, with REMOVE_DANGLE: the text between the first "." of
    //     the path and the first "_" after it;
    //  3. plain form: the text after the last ".".
    // The result may be empty. Throws Bad_val, after an ERROR line, when the
    // applying form finds no delimiter: "Could not extract extract extension
    // from <path>" (forms 1 and 3) or "Failed REMOVE_DANGLE" (form 2).
    std::string extract_extension(const std::string& file_name) const;

    // The bare file name (no directory) under which `this_file` is copied to
    // ingest. With RENAME_FILES a file whose extension does not start with
    // ".fits" is renamed root + "_" + extension without its dot + ".fits"
    // (root + ".fits" when it has no extension); a FITS file keeps its name
    // (INFO "File already in FITS.  No need to rename."). Otherwise, with
    // REMOVE_DANGLE, the name is cut at its last "_" (INFO "No dangle found
    // for <name>" when it has none). Otherwise the file name itself. The
    // split of root and extension is the platform's (at the last dot).
    // Raises no failure.
    std::string get_destination_name(const std::string& this_file) const;

private:
    // Whether optional flag item `key` is present and starts with Y or y.
    bool read_flag(const std::string& key) const;

    std::map<std::string, std::string> _resources;
    std::string _name;
    std::string _data_id;
    bool _rename_files;
    bool _remove_dangle;
    bool _convert_to_fits;
    std::string _tra_extension;
    std::string _trl_extension;
    int _number_delimeter;
    bool _embedded_ext;
    std::string _ingest_data_id;
};

#endif
