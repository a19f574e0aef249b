// dolvan_obs.cpp - to be written.
