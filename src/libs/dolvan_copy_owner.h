// dolvan_copy_owner.h - whose each ingest copy is, so that one dataset's copy
// never replaces another dataset's copy that ingest has yet to take.
//
// Datasets of different names may give one ingest destination (an
// association's member copy ingest/wfc/ab12ef01_raw.fits, and the dataset
// ab12ef01's own file of that name). The table dolvan_copies (sql/schema.sql)
// names, per destination, the archive request that last placed a copy there:
// its owner. It is written in the records transaction of that request, so it
// holds across hosts and reruns exactly as the records do. A destination is
// named by its path under the ingest root, which every host of one database
// shares.
//
// The owner keeps its copy while the archive has not answered its request
// (its vams_archive response is "PENDING"): until then ingest may still take
// the copy. Once the response has moved on, ingest has taken the dataset and
// the owner no longer owns its copies.
//
// Private to the driver; every statement runs on query slot 1.
#ifndef DOLVAN_COPY_OWNER_H
#define DOLVAN_COPY_OWNER_H

#include <string>

// One archive request that places copies, as the records name it.
struct Copy_request {
    std::string dataset;  // the dataset name (any case; compared in upper case)
    std::string archclass;  // the class of its vams_archive row
    std::string archdate;  // date text of its archive date
    std::string reqdate;  // date text of its request date
    std::string data_id;  // the data id it was archived under
};

// What a claim of one destination came to.
enum class Copy_claim {
    owned,  // the request owns the destination now: copy the member there
    shared,  // another dataset's pending copy holds the member's bytes already:
    // leave it as it is, and its owner as it is
    refused  // another dataset's pending copy holds other bytes, or is recorded
    // but not yet made: neither may be replaced
};

// The outcome of a claim, and the owner that decided it.
struct Copy_claim_result {
    Copy_claim claim = Copy_claim::owned;
    Copy_request owner;  // the owner before the claim ("" when it had none)
    bool copy_made = true;  // for refused: false when the owner's copy is not made yet
};

// Claims the ingest destination `destination` (the file's path as the copy
// writes it; `key` its path under the ingest root) for `request`, whose member
// `source` is to be copied there. The destination becomes the request's when
// it has no owner, when its owner is the same dataset's archive (an earlier
// request of the dataset, which a changed dataset replaces), or when its
// owner's archive has been taken by ingest (its vams_archive response is no
// longer "PENDING", or its row is gone). Otherwise another dataset's pending
// archive owns it: `shared` when the file holds the bytes of `source`;
// `refused` when it holds other bytes, or is missing while the owner's
// hand-over is not recorded (its copy is still to be made). A missing file
// whose owner's hand-over is recorded was taken by ingest, and becomes the
// request's.
//
// The claim is a compare-and-swap on the destination's row: two hosts that
// claim one destination at once wait for each other on its key, and the
// second decides on what the first committed. Run it inside the records
// transaction (or as statements of their own, for a rerun's copies). Throws
// Bad_val<std::string> naming the destination and the database's text when
// a statement fails, or when `key` is too long for its column.
Copy_claim_result dolvan_claim_copy(const Copy_request& request, const std::string& key, const std::string& destination,
                                    const std::string& source);

#endif
