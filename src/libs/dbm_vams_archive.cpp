// dbm_vams_archive.cpp - to be written.
