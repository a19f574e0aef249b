// trel_exceptions.cpp - to be written.
