// dolvan_arch_map.cpp - loading and lookups of the archive class map.
#include "dolvan_arch_map.h"

#include "dolvan_common.h"
#include "msg.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

// Loads archive_class_map once, at construction, into three parallel vectors and answers lookups
// by data id from memory. The getters share find_row, whose index fits all three vectors because
// the load appends to them together. A data id without a row raises No_entry instead of yielding
// an empty class.
Dolvan_arch_map::Dolvan_arch_map() {
    char data_id[TEXT_BUFFER_SIZE] = {};
    char archive_class[TEXT_BUFFER_SIZE] = {};
    char asn_class[TEXT_BUFFER_SIZE] = {};

    tkadb_query_setup(QUERY_SLOT, "dolvan_arch_map", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
    // Each fetched row lands in these same three buffers, so the loop copies them into the vectors
    // before fetching again.
    kadb_bind_string(QUERY_SLOT, "acm_data_id", data_id, 0);
    kadb_bind_string(QUERY_SLOT, "acm_archive_class", archive_class, 0);
    kadb_bind_string(QUERY_SLOT, "acm_asn_class", asn_class, 0);
    kadb_query(QUERY_SLOT, "select acm_data_id, acm_archive_class, acm_asn_class from archive_class_map");

    Msg msg("");
    msg << sev(Msg::D) << "ARCHIVE_CLASS settings " << endm;
    int result = 0;
    while ((result = tkadb_get_exec(QUERY_SLOT)) == 0) {
        Msg row_msg("");
        row_msg << sev(Msg::D) << "adding " << data_id << "," << archive_class << endm;
        _data_id.push_back(data_id);
        _archive_class.push_back(archive_class);
        _asn_type.push_back(asn_class);
    }
    // A statement that failed is not an empty table: the task would run with
    // no class for any data id and fail every dataset.
    const std::string reason = result == KADB_NO_MORE ? "" : kadb_last_error();
    // Closed before the throw, so that a failed load does not leave the shared slot open.
    kadb_close_query(QUERY_SLOT);
    if (result != KADB_NO_MORE)
        throw No_entry<std::string>("archive_class_map", "Relation archive_class_map cannot be read: " + reason);
}

Dolvan_arch_map::~Dolvan_arch_map() {}

// Exact, case-sensitive scan in load order: if a data id occurs twice, the first row wins.
std::size_t Dolvan_arch_map::find_row(const std::string& data_id) const {
    for (std::size_t row = 0; row < _data_id.size(); ++row) {
        if (_data_id[row] == data_id) return row;
    }
    Msg msg("");
    msg << sev(Msg::E) << "No data_id " << data_id << " found. " << endm;
    throw No_entry<std::string>(data_id, "");
}

std::string Dolvan_arch_map::get_archive_class(const std::string& data_id) const {
    return _archive_class[find_row(data_id)];
}

std::string Dolvan_arch_map::get_asn_class(const std::string& data_id) const { return _asn_type[find_row(data_id)]; }

std::string Dolvan_arch_map::get_vams_archive_class(const std::string& data_id) const {
    const std::size_t row = find_row(data_id);
    // A class of only blanks or tabs counts as unset: " " with archive class "CAL" gives "CAL".
    if (_asn_type[row].find_first_not_of(" \t") != std::string::npos) return _asn_type[row];
    return _archive_class[row];
}
