// dolvan_fits.cpp - to be written.
