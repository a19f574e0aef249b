// tfits_pkg.cpp - to be written.
