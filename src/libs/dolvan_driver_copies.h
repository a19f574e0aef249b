// dolvan_driver_copies.h - the ingest copies of one dataset's run: each
// destination claimed for the run before its copy is made, so that one
// dataset's copy never replaces another dataset's copy that ingest has yet
// to take (dolvan_copy_owner.h), and the copying of one member. Private to
// the library's units.
#ifndef DOLVAN_DRIVER_COPIES_H
#define DOLVAN_DRIVER_COPIES_H

#include "dolvan_copy_owner.h"
#include "dolvan_driver_run.h"

namespace dolvan_driver {

// This run's request as the owners of the copies name it. Its archive date is
// a walk over every member of the request: made once for all its members.
Copy_request copy_request(const Dataset_run& run);

// Claims the destination of `member` for this run (`request`, its
// copy_request) before it is copied:
// refused (Bad_val naming both datasets and the file; run.copy_conflict set)
// when another dataset's copy that ingest has not taken is there with other
// bytes, or is recorded but not made yet; a destination holding the member's
// bytes as such a copy already is left as it is (added to run.shared_copies,
// with a note). Runs a statement of the owners' table: inside the records
// transaction for a new archive.
void claim_copy(Dataset_run& run, const Copy_request& request, const Dolvan_member_copy& member);

// Claims every destination of the run (claim_copy), in the records
// transaction: every destination is known from the plan, so a dataset whose
// copy would replace another's fails before anything of it is recorded.
void claim_copies(Dataset_run& run);

// Copies `member` to its destination, making the directory when missing;
// `copies` and `bytes` of the result count it. Throws Bad_val naming both
// files and the reason.
void copy_member(Dataset_run& run, const Dolvan_member_copy& member);

}  // namespace dolvan_driver

#endif
