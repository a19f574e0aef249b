-- schema.sql - the tables of the archive request task, and their indexes.
-- Plain SQL that both SQLite and PostgreSQL accept. Text widths are those of
-- the task's fixed-layout records (a record field of width w holds w - 1
-- characters and its terminator). The index statements are also in
-- indexes.sql.
--
-- dolvan carries this file compiled in: `dolvan db upgrade` runs those of
-- its statements whose object a database lacks, in one transaction, and
-- `dolvan db check` tells which those are. So that it can, every statement
-- is a CREATE TABLE IF NOT EXISTS, a CREATE INDEX IF NOT EXISTS or the
-- version record at the end, statements end with ";", and no ";" or "--"
-- appears inside a quoted text. A change of what dolvan needs here raises
-- the version at the end.

-- Archive class of each data id, and its optional association class.
CREATE TABLE IF NOT EXISTS archive_class_map (
    acm_data_id       VARCHAR(32) NOT NULL,
    acm_archive_class VARCHAR(3)  NOT NULL,
    acm_asn_class     VARCHAR(3)  NOT NULL DEFAULT ''
);

-- File extensions that each data id may archive; rows of type 'F' are not valid.
CREATE TABLE IF NOT EXISTS valid_extensions (
    vae_data_id    VARCHAR(32) NOT NULL,
    vae_extension  VARCHAR(32) NOT NULL,
    vae_valid_type VARCHAR(1)  NOT NULL DEFAULT 'T'
);

-- One row per archive request sent to the archive for a dataset.
CREATE TABLE IF NOT EXISTS vams_archive (
    dataset_name VARCHAR(23) NOT NULL,
    archclass    VARCHAR(3)  NOT NULL,
    archdate     VARCHAR(20) NOT NULL,
    reqdate      VARCHAR(23) NOT NULL,
    reqtype      VARCHAR(4)  NOT NULL,
    response     VARCHAR(10) NOT NULL,
    disk_date    VARCHAR(23) NOT NULL,
    file_cnt     INTEGER     NOT NULL,
    path         VARCHAR(9)  NOT NULL,
    tape_date    VARCHAR(20) NOT NULL,
    saveset      VARCHAR(17) NOT NULL,
    archv_tape   VARCHAR(6)  NOT NULL,
    catalog_date VARCHAR(39) NOT NULL
);
CREATE INDEX IF NOT EXISTS vams_archive_dataset ON vams_archive (dataset_name);
-- The requests of one request date: a new request takes a date whose request
-- file name no recorded request of that date holds.
CREATE INDEX IF NOT EXISTS vams_archive_reqdate ON vams_archive (reqdate);

-- Which file extensions went into the archive of a dataset.
CREATE TABLE IF NOT EXISTS archive_files (
    dataset_name VARCHAR(23) NOT NULL,
    archclass    VARCHAR(3)  NOT NULL,
    archdate     VARCHAR(20) NOT NULL,
    file_ext     VARCHAR(3)  NOT NULL
);
-- The task matches the keys of archive_files without regard to letter case,
-- as lower(column) = lower(value): this index serves it on both databases.
CREATE INDEX IF NOT EXISTS archive_files_key
    ON archive_files (lower(dataset_name), lower(archclass), lower(archdate), lower(file_ext));

-- Processing records of datasets; the archive stamps its date and file count
-- on the latest record that started before the archive.
CREATE TABLE IF NOT EXISTS qoarchives (
    obs_root     VARCHAR(23) NOT NULL,
    proc_strt_tm VARCHAR(20) NOT NULL,
    cal_archdate VARCHAR(20),
    cal_fcnt     INTEGER
);
CREATE INDEX IF NOT EXISTS qoarchives_root ON qoarchives (obs_root);

-- Members of associations; a record is never stored twice.
CREATE TABLE IF NOT EXISTS request_members (
    rqm_data_id     VARCHAR(32) NOT NULL,
    rqm_group_name  VARCHAR(64) NOT NULL,
    rqm_member_name VARCHAR(64) NOT NULL,
    UNIQUE (rqm_data_id, rqm_group_name, rqm_member_name)
);

-- The host's own record of each archive whose hand-over to ingest it
-- completed: the copies flushed and the OSF in place. A rerun tells by it an
-- archive handed over from one cut short, since the request file and the
-- copies may be gone (consumed by the archive and by ingest). One row per
-- request (dataset, class, archive date, request date), as vams_archive has.
CREATE TABLE IF NOT EXISTS dolvan_handovers (
    dataset_name VARCHAR(23) NOT NULL,
    archclass    VARCHAR(3)  NOT NULL,
    archdate     VARCHAR(20) NOT NULL,
    reqdate      VARCHAR(23) NOT NULL,
    data_id      VARCHAR(32) NOT NULL,
    osf          VARCHAR(8)  NOT NULL,
    handed_over  VARCHAR(20) NOT NULL,
    PRIMARY KEY (dataset_name, archclass, archdate, reqdate)
);

-- The host's own settings that every host of this database must share,
-- recorded by the first host that starts: 'time_zone', the time zone of the
-- date texts of the records (a host in another zone does not start).
CREATE TABLE IF NOT EXISTS dolvan_settings (
    setting VARCHAR(32)  NOT NULL PRIMARY KEY,
    value   VARCHAR(255) NOT NULL
);

-- The host's own record of whose each ingest copy is: one row per
-- destination, named by its path under the ingest root (INGEST_PATH_ROOT),
-- so that hosts which mount the ingest tree in other places agree. The row
-- names the archive request (dataset, class, archive date, request date) that
-- last placed the copy there. Written in the records transaction of that
-- request; a dataset may not replace a copy that holds other bytes while the
-- owning request's vams_archive response is still 'PENDING' (ingest has not
-- taken it). The key is what makes two hosts claiming one destination at
-- the same time wait for each other.
CREATE TABLE IF NOT EXISTS dolvan_copies (
    destination  VARCHAR(1024) NOT NULL PRIMARY KEY,
    dataset_name VARCHAR(23)   NOT NULL,
    archclass    VARCHAR(3)    NOT NULL,
    archdate     VARCHAR(20)   NOT NULL,
    reqdate      VARCHAR(23)   NOT NULL,
    data_id      VARCHAR(32)   NOT NULL
);

-- The version of this schema: a dolvan starts only on a database that
-- records the version it was built for. Recorded last, and never lowered.
INSERT INTO dolvan_settings (setting, value) VALUES ('schema_version', '2')
    ON CONFLICT (setting) DO UPDATE SET value = excluded.value
    WHERE CAST(dolvan_settings.value AS INTEGER) < CAST(excluded.value AS INTEGER);
