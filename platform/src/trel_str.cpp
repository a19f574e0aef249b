// trel_str.cpp - to be written.
