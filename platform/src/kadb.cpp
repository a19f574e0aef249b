// kadb.cpp - to be written.
