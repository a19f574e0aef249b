// dbm_update_qoarchives.cpp - to be written.
