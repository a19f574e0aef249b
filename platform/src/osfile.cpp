// osfile.cpp - to be written.
