// dbm_archive_files.cpp - to be written.
