-- seed.sql - reference data and processing records of the example installation.
-- Run on a database that dolvan db upgrade made: : > demo.db;
-- dolvan db upgrade --resource dolvan.rsc; sqlite3 demo.db < seed.sql

-- Archive class of each data id; associations are archived under the class asn.
INSERT INTO archive_class_map (acm_data_id, acm_archive_class, acm_asn_class) VALUES
    ('wfc', 'wfc', ''),
    ('asn', 'wfc', 'asn');

-- Extensions each data id may archive; the 'F' row is listed but not valid.
INSERT INTO valid_extensions (vae_data_id, vae_extension, vae_valid_type) VALUES
    ('wfc', 'RAW', 'T'),
    ('wfc', 'FLT', 'T'),
    ('wfc', 'TRL', 'T'),
    ('wfc', 'SPT', 'F'),
    ('asn', 'ASN', 'T'),
    ('asn', 'RAW', 'T');

-- Processing records: the archive stamps its date and file count on the
-- latest record that started before the archive date.
INSERT INTO qoarchives (obs_root, proc_strt_tm, cal_archdate, cal_fcnt) VALUES
    ('AB12CD01', '2020001080000', NULL, NULL),
    ('AB12CD01', '2021100120000', NULL, NULL),
    ('AB12CD02', '2021100120500', NULL, NULL),
    ('AB12EF00', '2021100121000', NULL, NULL);
