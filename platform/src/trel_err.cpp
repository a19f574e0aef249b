// trel_err.cpp - to be written.
