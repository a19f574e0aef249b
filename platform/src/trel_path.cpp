// trel_path.cpp - to be written.
