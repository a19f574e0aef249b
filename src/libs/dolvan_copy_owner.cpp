// dolvan_copy_owner.cpp - the owners of the ingest copies (table dolvan_copies).
#include "dolvan_copy_owner.h"

#include <vector>

#include <sys/stat.h>

#include "dolvan.h"
#include "dolvan_common.h"
#include "dolvan_handover.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"
#include "trel_str.h"
#include "trel_sys.h"

namespace {

// Wide enough for every column read but the destination, which is only
// written: the widest, reqdate, holds 23 characters.
const int FIELD_SIZE = 64;
// The destination column holds at most this many characters.
const std::size_t KEY_LENGTH = 1024;
// A claim reads the owner and replaces it only if it is still the one read;
// another host that replaced it meanwhile makes the claim read again. More
// rounds than this mean something keeps changing the row: a failure.
const int CLAIM_ROUNDS = 8;
// The block of the byte comparison of a pending copy with the member.
const std::size_t COMPARE_BLOCK = 1 << 16;

const char* const INSERT_OWNER =
    "INSERT INTO dolvan_copies (destination, dataset_name, archclass, archdate, reqdate, data_id)"
    " VALUES (@destination, @dataset_name, @archclass, @archdate, @reqdate, @data_id)"
    " ON CONFLICT (destination) DO NOTHING";

// The owner, whether the archive has answered its request, and its
// hand-over record. Of a doubled vams_archive row every copy is a row here.
const char* const READ_OWNER =
    "SELECT c.dataset_name AS dataset_name, c.archclass AS archclass, c.archdate AS archdate,"
    " c.reqdate AS reqdate, c.data_id AS data_id, v.response AS response, h.handed_over AS handed_over"
    " FROM dolvan_copies c"
    " LEFT JOIN vams_archive v ON v.dataset_name = c.dataset_name AND v.archclass = c.archclass"
    " AND v.archdate = c.archdate AND v.reqdate = c.reqdate"
    " LEFT JOIN dolvan_handovers h ON h.dataset_name = c.dataset_name AND h.archclass = c.archclass"
    " AND h.archdate = c.archdate AND h.reqdate = c.reqdate"
    " WHERE c.destination = @destination";

// Replaces the owner only when it is still the one read.
const char* const REPLACE_OWNER =
    "UPDATE dolvan_copies SET dataset_name = @dataset_name, archclass = @archclass, archdate = @archdate,"
    " reqdate = @reqdate, data_id = @data_id"
    " WHERE destination = @destination AND dataset_name = @owner_dataset AND archclass = @owner_archclass"
    " AND archdate = @owner_archdate AND reqdate = @owner_reqdate";

// The owner of a destination as read.
struct Owner {
    bool found = false;
    Copy_request request;
    bool pending = false;  // a vams_archive row of its request is "PENDING"
    bool handed_over = false;  // its hand-over is recorded
};

[[noreturn]] void fail(const std::string& destination, const std::string& what) {
    throw Bad_val<std::string>(destination,
                               "cannot " + what + " of the ingest copy " + destination + ": " + kadb_last_error());
}

void bind_request(const Copy_request& request, const std::string& key) {
    kadb_string_param(QUERY_SLOT, "destination", key.c_str());
    kadb_string_param(QUERY_SLOT, "dataset_name", STR_upper(request.dataset).c_str());
    kadb_string_param(QUERY_SLOT, "archclass", request.archclass.c_str());
    kadb_string_param(QUERY_SLOT, "archdate", request.archdate.c_str());
    kadb_string_param(QUERY_SLOT, "reqdate", request.reqdate.c_str());
    kadb_string_param(QUERY_SLOT, "data_id", request.data_id.c_str());
}

// Runs the prepared statement that changes rows; the rows it changed.
int run_change(const std::string& destination, const std::string& what) {
    int status = tkadb_get_exec(QUERY_SLOT);
    int changed = kadb_record_count(QUERY_SLOT);
    kadb_close_query(QUERY_SLOT);
    if (status != 0) fail(destination, what);
    return changed;
}

// Makes `request` the owner of `key` when it has none: true when it did.
// Waits while another transaction's new owner of `key` is not committed yet.
bool insert_owner(const Copy_request& request, const std::string& key, const std::string& destination) {
    tkadb_query_setup(QUERY_SLOT, "dolvan_copy_owner_insert", 1, 2, "DSQUERY", "TREL_DB", trel_kadb_error_handler);
    bind_request(request, key);
    kadb_query(QUERY_SLOT, INSERT_OWNER);
    return run_change(destination, "record the owner") == 1;
}

Owner read_owner(const std::string& key, const std::string& destination) {
    char dataset[FIELD_SIZE] = "", archclass[FIELD_SIZE] = "", archdate[FIELD_SIZE] = "", reqdate[FIELD_SIZE] = "",
         data_id[FIELD_SIZE] = "", response[FIELD_SIZE] = "", handed_over[FIELD_SIZE] = "";
    tkadb_query_setup(QUERY_SLOT, "dolvan_copy_owner", 1, 2, "DSQUERY", "TREL_DB", trel_kadb_error_handler);
    kadb_bind_string(QUERY_SLOT, "dataset_name", dataset, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "archclass", archclass, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "archdate", archdate, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "reqdate", reqdate, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "data_id", data_id, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "response", response, FIELD_SIZE);
    kadb_bind_string(QUERY_SLOT, "handed_over", handed_over, FIELD_SIZE);
    kadb_string_param(QUERY_SLOT, "destination", key.c_str());
    kadb_query(QUERY_SLOT, READ_OWNER);
    Owner owner;
    int status = 0;
    while ((status = tkadb_get_exec(QUERY_SLOT)) == 0) {
        owner.found = true;
        owner.request = Copy_request{dataset, archclass, archdate, reqdate, data_id};
        owner.pending = owner.pending || response == PENDING;
        owner.handed_over = owner.handed_over || handed_over[0] != '\0';
    }
    kadb_close_query(QUERY_SLOT);
    if (status != KADB_NO_MORE) fail(destination, "read the owner");
    return owner;
}

// Makes `request` the owner of `key` in place of `owner`, unless another
// claim replaced `owner` first: true when it did.
bool replace_owner(const Copy_request& request, const Owner& owner, const std::string& key,
                   const std::string& destination) {
    tkadb_query_setup(QUERY_SLOT, "dolvan_copy_owner_replace", 1, 2, "DSQUERY", "TREL_DB", trel_kadb_error_handler);
    bind_request(request, key);
    kadb_string_param(QUERY_SLOT, "owner_dataset", owner.request.dataset.c_str());
    kadb_string_param(QUERY_SLOT, "owner_archclass", owner.request.archclass.c_str());
    kadb_string_param(QUERY_SLOT, "owner_archdate", owner.request.archdate.c_str());
    kadb_string_param(QUERY_SLOT, "owner_reqdate", owner.request.reqdate.c_str());
    kadb_query(QUERY_SLOT, REPLACE_OWNER);
    return run_change(destination, "replace the owner") == 1;
}

bool same_archive(const Copy_request& a, const Copy_request& b) {
    return STR_upper(a.dataset) == STR_upper(b.dataset) && STR_upper(a.archclass) == STR_upper(b.archclass);
}

bool same_request(const Copy_request& a, const Copy_request& b) {
    return same_archive(a, b) && a.archdate == b.archdate && a.reqdate == b.reqdate;
}

// True when the file `destination` exists.
bool exists(const std::string& destination) {
    struct stat status;
    return ::stat(destination.c_str(), &status) == 0;
}

// True when `destination` holds exactly the bytes of `source`. A file that
// cannot be read is not taken for the same.
bool same_bytes(const std::string& source, const std::string& destination) {
    struct stat a, b;
    if (::stat(source.c_str(), &a) != 0 || ::stat(destination.c_str(), &b) != 0 || a.st_size != b.st_size) return false;
    std::vector<char> buffer(2 * COMPARE_BLOCK);
    unsigned long long difference = 0;
    int failed = 0;
    return SYS_compare_files(source.c_str(), destination.c_str(), buffer.data(), COMPARE_BLOCK, &difference, nullptr,
                             &failed) == 0;
}

// What another dataset's pending archive owning the destination allows.
Copy_claim_result pending_owner_claim(const Owner& owner, const std::string& destination, const std::string& source) {
    Copy_claim_result result;
    result.owner = owner.request;
    result.copy_made = exists(destination);
    result.claim = result.copy_made && same_bytes(source, destination) ? Copy_claim::shared : Copy_claim::refused;
    return result;
}

}  // namespace

Copy_claim_result dolvan_claim_copy(const Copy_request& request, const std::string& key, const std::string& destination,
                                    const std::string& source) {
    if (key.size() >= KEY_LENGTH)
        throw Bad_val<std::string>(key, "the ingest copy " + destination + " has a path of " +
                                            std::to_string(key.size()) + " characters under the ingest root (at most " +
                                            std::to_string(KEY_LENGTH - 1) + ")");
    for (int round = 0; round < CLAIM_ROUNDS; ++round) {
        if (insert_owner(request, key, destination)) return Copy_claim_result();
        Owner owner = read_owner(key, destination);
        if (!owner.found) continue;  // removed meanwhile: insert again
        Copy_claim_result result;
        result.owner = owner.request;
        if (same_request(owner.request, request)) return result;
        bool taken_over =
            same_archive(owner.request, request) || !owner.pending || (owner.handed_over && !exists(destination));
        if (!taken_over) return pending_owner_claim(owner, destination, source);
        if (replace_owner(request, owner, key, destination)) return result;
    }
    throw Bad_val<std::string>(key, "cannot record the owner of the ingest copy " + destination +
                                        ": another host kept replacing it (" + std::to_string(CLAIM_ROUNDS) +
                                        " rounds)");
}
