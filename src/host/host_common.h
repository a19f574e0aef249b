// host_common.h - what the host's units share, each named once: the size of
// a hand-over batch. The host's own statements run on the task's QUERY_SLOT
// (dolvan_query_slot.h).
#ifndef DOLVAN_HOST_COMMON_H
#define DOLVAN_HOST_COMMON_H

#include <cstddef>

#include "dolvan_query_slot.h"

// The copies of this many datasets, or of this many bytes, are flushed to
// disk together before their OSFs are created: one flush serves them all.
// A watch hands over its claimed datasets in batches of the same count.
const std::size_t HANDOVER_BATCH_DATASETS = 16;
const unsigned long long HANDOVER_BATCH_BYTES = 256ULL << 20;

#endif
