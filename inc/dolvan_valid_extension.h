// dolvan_valid_extension.h - the valid extension table: which file extensions each data id may archive.
//
// Loaded once from the table `valid_extensions` (rows whose type is not "F")
// when the task starts. Values are kept exactly as the database layer delivers
// them; entries of one data id keep their delivery order, duplicates included.
#ifndef DOLVAN_VALID_EXTENSION_H
#define DOLVAN_VALID_EXTENSION_H

#include "dolvan_api.h"

#include <map>
#include <string>
#include <vector>

class DOLVAN_API Dolvan_valid_extension {
public:
    // Loads the valid extensions through query slot 1 (query name
    // "dolvan_valid_extension", no error handler) and logs them at Msg::D,
    // sorted by data id. Throws No_entry<std::string> "Relation
    // valid_extensions contains no records" (nothing logged) when none were
    // loaded: an empty table, only rows of type "F", or a failed statement.
    Dolvan_valid_extension();
    ~Dolvan_valid_extension();

    // Every extension stored under exactly `data_id` (case-sensitive), in
    // stored order. Throws No_entry<std::string> "No data id in
    // valid_extensions" after logging "Error no valid extensions found." +
    // data id when there is none.
    std::vector<std::string> get_valid_extension_list(const std::string& data_id) const;

private:
    std::multimap<std::string, std::string> _valid_extensions;
};

#endif
