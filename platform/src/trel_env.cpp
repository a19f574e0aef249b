// trel_env.cpp - to be written.
