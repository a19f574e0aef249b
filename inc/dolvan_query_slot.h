// dolvan_query_slot.h - the database layer's slot of the task's statements.
#ifndef DOLVAN_QUERY_SLOT_H
#define DOLVAN_QUERY_SLOT_H

// Every database operation of the task runs on this slot of the database
// layer, one at a time: a cursor is ended before the next operation starts.
// A host runs its own statements (a database check, status and verify
// lookups) on the same slot, between datasets only, and ends each cursor
// before the next dataset starts.
constexpr int QUERY_SLOT = 1;

#endif
