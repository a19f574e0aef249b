// sys_spawn.cpp - to be written.
