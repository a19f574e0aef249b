// dbm_update_qoarchives.cpp - stamps an archive on a dataset's processing record.
#include "dbm_update_qoarchives.h"

#include <cstring>
#include <string>

#include "dbm_conditions.h"
#include "dolvan_common.h"
#include "trel_kadb.h"
#include "trel_str.h"

namespace {

constexpr const char* QUERY_NAME = "DBM_update_qoarchives";

// The statement, in the pieces the database layer joins in this order.
const char* const STATEMENT_PIECES[] = {
    "update qoarchives ",
    "set cal_archdate = @vams_archdate, ",
    "cal_fcnt = @cal_fcnt ",
    "where obs_root= @obs_root and ",
    "proc_strt_tm =  ",
    "(select max(proc_strt_tm) from qoarchives where",
    " proc_strt_tm < @vams_archdate and ",
    " obs_root = @obs_root) ",
};

// Why the update cannot be passed with these arguments, or "" when it can.
std::string refusal(const char* dataset_name, const char* vams_archdate) {
    if (dataset_name == nullptr || vams_archdate == nullptr) return "no dataset name or no archive date given";
    std::size_t name_length = std::strlen(dataset_name);
    if (name_length < TEXT_BUFFER_SIZE) return "";
    return "dataset name of " + std::to_string(name_length) + " characters exceeds " +
           std::to_string(TEXT_BUFFER_SIZE - 1);
}

}  // namespace

int DBM_update_qoarchives(const char* dataset_name, const char* vams_archdate, int cal_fcnt) {
    dbm::setup_query(QUERY_NAME);
    // A refused update fails in the layer like any failed statement, so that
    // an open transaction knows of it.
    std::string refused = refusal(dataset_name, vams_archdate);
    if (!refused.empty()) {
        kadb_refuse(QUERY_SLOT, refused.c_str());
        tkadb_get_exec(QUERY_SLOT);
        kadb_close_query(QUERY_SLOT);
        return 0;
    }
    char obs_root[TEXT_BUFFER_SIZE];
    STR_upper_c(obs_root, dataset_name);

    kadb_string_param(QUERY_SLOT, "obs_root", obs_root);
    kadb_string_param(QUERY_SLOT, "vams_archdate", vams_archdate);
    kadb_int_param(QUERY_SLOT, "cal_fcnt", cal_fcnt);
    for (const char* piece : STATEMENT_PIECES) kadb_query(QUERY_SLOT, piece);

    int results = 0;
    while (tkadb_get_exec(QUERY_SLOT) == 0) ++results;
    kadb_close_query(QUERY_SLOT);
    return results != 0 ? 1 : 0;
}
