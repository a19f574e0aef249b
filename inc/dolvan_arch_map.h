// dolvan_arch_map.h - the archive class map: archive and association class of each data id.
//
// Loaded once from the table `archive_class_map` when the task starts, then
// consulted for every dataset. Values are kept exactly as the database layer
// delivers them (no trimming, no case change) and in delivery order; lookups
// compare whole data ids, case-sensitively, and answer from the first row that
// matches.
#ifndef DOLVAN_ARCH_MAP_H
#define DOLVAN_ARCH_MAP_H

#include "dolvan_api.h"

#include <cstddef>
#include <string>
#include <vector>

class DOLVAN_API Dolvan_arch_map {
public:
    // Loads every row of `archive_class_map` through query slot 1 (query name
    // "dolvan_arch_map", no error handler) and logs the settings at Msg::D. An
    // empty table gives an empty map. Throws No_entry<std::string> (entry
    // "archive_class_map") "Relation archive_class_map cannot be read: " + the
    // database layer's text when the statement fails.
    Dolvan_arch_map();
    ~Dolvan_arch_map();

    // The archive class of the first row whose data id equals `data_id`.
    // Throws No_entry<std::string> carrying `data_id` (whose str() is the data
    // id) after logging "No data_id <id> found. " at Msg::E when no row has it.
    std::string get_archive_class(const std::string& data_id) const;

    // The association class of that row, which may be empty or blank. Fails
    // as get_archive_class does.
    std::string get_asn_class(const std::string& data_id) const;

    // The class a `vams_archive` row takes: the row's association class,
    // unchanged, when it holds a character other than blank and tab; else the
    // row's archive class. Fails as get_archive_class does.
    std::string get_vams_archive_class(const std::string& data_id) const;

private:
    // Index of the first row whose data id equals `data_id`; logs and throws
    // No_entry as described above when there is none.
    std::size_t find_row(const std::string& data_id) const;

    std::vector<std::string> _data_id;
    std::vector<std::string> _archive_class;
    std::vector<std::string> _asn_type;
};

#endif
