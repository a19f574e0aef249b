// dolvan.cpp - to be written.
