-- indexes.sql - the indexes that serve the statements of the archive request
-- task, so that the time per dataset stays flat as the archive grows.
-- The same index statements as in schema.sql, apart from the tables; each
-- may run again and again (IF NOT EXISTS). This gives a database made from an
-- older schema its indexes:
--   sqlite3 archive.db < indexes.sql
--   psql -v ON_ERROR_STOP=1 -d archive -f indexes.sql
-- Plain SQL that both SQLite and PostgreSQL accept. The unique index of
-- request_members comes with its table.

-- A dataset's archive rows, looked up by exact name.
CREATE INDEX IF NOT EXISTS vams_archive_dataset ON vams_archive (dataset_name);
-- The requests of one request date: a new request takes a date whose request
-- file name no recorded request of that date holds.
CREATE INDEX IF NOT EXISTS vams_archive_reqdate ON vams_archive (reqdate);

-- The task matches the keys of archive_files without regard to letter case,
-- as lower(column) = lower(value): this index serves it on both databases.
CREATE INDEX IF NOT EXISTS archive_files_key
    ON archive_files (lower(dataset_name), lower(archclass), lower(archdate), lower(file_ext));

-- A dataset's processing records, looked up by exact root name.
CREATE INDEX IF NOT EXISTS qoarchives_root ON qoarchives (obs_root);
