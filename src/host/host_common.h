// host_common.h - what the host's units share, each named once: the query
// slot of the host's own statements and the size of a hand-over batch.
#ifndef DOLVAN_HOST_COMMON_H
#define DOLVAN_HOST_COMMON_H

#include <cstddef>

// The database layer's slot of the host's own statements (the database check
// of a batch, the status and verify lookups). It is the slot the task's
// operations use: the host runs its statements between datasets only and ends
// each cursor before the next dataset starts.
const int HOST_QUERY_SLOT = 1;

// The copies of this many datasets, or of this many bytes, are flushed to
// disk together before their OSFs are created: one flush serves them all.
// A watch hands over its claimed datasets in batches of the same count.
const std::size_t HANDOVER_BATCH_DATASETS = 16;
const unsigned long long HANDOVER_BATCH_BYTES = 256ULL << 20;

#endif
