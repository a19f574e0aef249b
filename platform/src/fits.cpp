// fits.cpp - to be written.
