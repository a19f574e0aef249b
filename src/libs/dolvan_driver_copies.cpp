// dolvan_driver_copies.cpp - the ingest copies of one dataset's run: whose
// each copy is (dolvan_copy_owner.h), claimed before it is made, and the
// copying of one member.
#include "dolvan_driver_copies.h"

#include "dolvan.h"
#include "dolvan_common.h"
#include "dolvan_copy_owner.h"
#include "dolvan_driver_records.h"
#include "dolvan_fields.h"

namespace dolvan_driver {

namespace {

// The path of `destination` under the ingest root: its name in the owners'
// table, the same on every host whatever the root's own path.
std::string ingest_key(const Dataset_run& run, const std::string& destination) {
    const std::string root = run.task._ingest_path_root + "/";
    return destination.compare(0, root.size(), root) == 0 ? destination.substr(root.size()) : destination;
}

// The failure of a claim of `member`'s destination that another dataset's
// pending copy holds: names both datasets and the file.
std::string copy_conflict_text(const Dataset_run& run, const Dolvan_member_copy& member,
                               const Copy_claim_result& claim) {
    const Copy_request& owner = claim.owner;
    std::string whose = "the archive of " + owner.dataset + " (data id " + owner.data_id + ", request " +
                        owner.reqdate + "), which ingest has not taken yet";
    std::string mine = run.result.dataset + "'s member " + member.source;
    if (!claim.copy_made)
        return "the ingest copy " + member.destination + " is recorded for " + whose +
               ", and is still to be copied there: " + mine + " is not copied to it";
    return "the ingest copy " + member.destination + " belongs to " + whose + ", and holds other bytes than " + mine +
           ": it is not replaced";
}

}  // namespace

Copy_request copy_request(const Dataset_run& run) {
    return Copy_request{run.result.dataset, run.vams_class, date_text(request_archdate(run)), date_text(run.reqdate),
                        run.result.data_id};
}

// Claims the destination of `member` for this run before it is copied:
// refused (a failure naming both datasets) when another dataset's copy that
// ingest has not taken is there with other bytes; a destination holding the
// member's bytes as such a copy already is left as it is.
void claim_copy(Dataset_run& run, const Copy_request& request, const Dolvan_member_copy& member) {
    Copy_claim_result claim =
        dolvan_claim_copy(request, ingest_key(run, member.destination), member.destination, member.source);
    if (claim.claim == Copy_claim::owned) return;
    if (claim.claim == Copy_claim::shared) {
        run.shared_copies.insert(member.destination);
        run.result.notes.push_back("copy " + member.destination + " already holds " + member.source +
                                   ", as the pending copy of " + claim.owner.dataset + ": left as it is");
        return;
    }
    run.copy_conflict = true;
    throw Failure(member.destination, copy_conflict_text(run, member, claim));
}

// Claims every destination of the run, in the records transaction: every
// destination is known from the plan, so a dataset whose copy would replace
// another's fails before anything of it is recorded.
void claim_copies(Dataset_run& run) {
    const Copy_request request = copy_request(run);
    for (const Dolvan_member_copy& member : run.result.members) claim_copy(run, request, member);
}

// Copies `member` to its destination, making the directory when missing;
// `copies` and `bytes` count it.
void copy_member(Dataset_run& run, const Dolvan_member_copy& member) {
    const std::string reason = dolvan_copy_member(member.source, member.destination);
    if (!reason.empty())
        throw Failure(member.source, "cannot copy " + member.source + " to " + member.destination + ": " + reason);
    ++run.result.copies;
    run.result.bytes += member.bytes;
}

}  // namespace dolvan_driver
