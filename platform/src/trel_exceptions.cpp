// trel_exceptions.cpp - the platform's exception base.
#include "trel_exceptions.h"

Trel_exceptions::Trel_exceptions(const std::string& message) : _message(message) {}

Trel_exceptions::Trel_exceptions(const Trel_exceptions& other) : _message(other._message) {}

Trel_exceptions::~Trel_exceptions() {}

std::string Trel_exceptions::which() const { return "An exception of type Trel_exceptions has occurred."; }

std::string Trel_exceptions::str() const { return _message; }

// Uses the virtual which(), so a derived type's sentence leads its report.
std::string Trel_exceptions::full() const { return which() + " " + str(); }
