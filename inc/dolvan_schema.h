// dolvan_schema.h - the database schema this version of the task needs, its
// version, and bringing a database there.
//
// The schema (sql/schema.sql, compiled into the library) has three parts:
// - the six tables of the records: archive_class_map, valid_extensions,
//   vams_archive, archive_files, qoarchives and request_members. They belong
//   to the archive, which other tasks of the pipeline share: they are created
//   only in a database that holds no table at all (a fresh archive), and
//   never altered;
// - the host's own tables (dolvan_handovers, dolvan_settings, dolvan_copies)
//   and the indexes that serve the task's statements, on its own tables and
//   on the records';
// - its version, recorded in dolvan_settings as the setting "schema_version".
// A database has what this version needs when it holds every table with its
// columns, every index (by name) and records this version. Earlier schemas
// of this project recorded no version, or version 1 (without dolvan_copies);
// they, and a database of the records' six tables alone, are brought to this
// one by creating what they lack.
//
// Every operation here reads only the database's catalog and the version
// record, never the rows of a table: the time of an upgrade grows with the
// rows only by the indexes it creates.
#ifndef DOLVAN_SCHEMA_H
#define DOLVAN_SCHEMA_H

#include <string>
#include <vector>

#include "dolvan_api.h"

// What a database holds of the schema, as dolvan_check_schema finds it.
struct Dolvan_schema_state {
    // The version the database records, 0 when it records none (or has no
    // dolvan_settings table), -1 when its record is no number.
    int recorded_version = 0;
    // True when the database holds no table at all.
    bool empty = false;
    // What dolvan_upgrade_schema creates, one item each, in the order it
    // does: "table dolvan_handovers", "index archive_files_key on
    // archive_files", "schema version 1 in dolvan_settings".
    std::vector<std::string> missing;
    // What keeps the database from this version and no upgrade mends, one
    // item each: a table of the records missing beside other tables, a
    // column missing from a table that is there, a newer recorded version.
    std::vector<std::string> refused;

    // True when the database has everything this version needs.
    bool complete() const { return missing.empty() && refused.empty(); }
};

// The schema version this library needs, from sql/schema.sql (at least 1).
DOLVAN_API int dolvan_schema_version();

// Finds what the database of the database layer (DSQUERY, TREL_DB) holds of
// the schema, writing nothing. Throws Bad_val naming what failed when the
// database cannot be read (no connection, a failed catalog query).
DOLVAN_API Dolvan_schema_state dolvan_check_schema();

// Brings the database to this version: creates, in one transaction, every
// item of dolvan_check_schema's `missing`, then records the version. Two
// upgrades at once are run one after the other. Returns the state found
// before (its `missing` is what was created; nothing when it was complete,
// and then nothing is written). Throws Bad_val, with nothing changed, when
// the state has an item in `refused` (the text lists them) or a statement,
// the commit or the catalog fails (the text names it and the database's
// reason).
DOLVAN_API Dolvan_schema_state dolvan_upgrade_schema();

// The start-up check of a host: returns when the database records this
// version. Otherwise throws Bad_val whose text says what is missing or
// refused and names the remedy, `dolvan db upgrade --resource
// <resource_file>` (or, for a newer recorded version, a newer dolvan); or
// names what failed. Reads only.
DOLVAN_API void dolvan_require_schema(const std::string& resource_file);

#endif
