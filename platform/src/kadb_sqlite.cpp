// kadb_sqlite.cpp - to be written.
