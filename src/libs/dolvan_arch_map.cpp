// dolvan_arch_map.cpp - to be written.
