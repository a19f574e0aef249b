// sys_copy.cpp - to be written.
