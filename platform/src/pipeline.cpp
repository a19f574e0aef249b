// pipeline.cpp - to be written.
