// trel_time.cpp - to be written.
