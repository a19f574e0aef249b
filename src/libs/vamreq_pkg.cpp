// vamreq_pkg.cpp - to be written.
