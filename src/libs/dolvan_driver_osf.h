// dolvan_driver_osf.h - the OSF step of the datasets of a hand-over: for each
// dataset, osf_present first, so that an OSF that ingest already works on is
// never touched; without an OSF osf_create; when the creation does not
// succeed, osf_present again, since an OSF that another host created
// meanwhile is no failure. Private to the library's units.
#ifndef DOLVAN_DRIVER_OSF_H
#define DOLVAN_DRIVER_OSF_H

#include <vector>

#include "dolvan_driver_run.h"

namespace dolvan_driver {

// The OSF steps of the `pending` datasets, whose copies are flushed: the
// commands of several datasets run side by side (one per processor), each
// dataset's in its order, each limited to its dataset's OSF timeout, under
// the ingest data id of its result. Sets each result's `osf` ("created" or
// "present"), or fails it at "osf" with the reason. A line an OSF command
// writes to its standard error is logged as a warning under its dataset's
// context.
void create_osfs(const Dolvan& task, const std::vector<Dolvan_run_result*>& pending);

}  // namespace dolvan_driver

#endif
