// dolvan_valid_extension.cpp - to be written.
