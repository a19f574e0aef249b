// msg.cpp - to be written.
