// osf_store.cpp - to be written.
