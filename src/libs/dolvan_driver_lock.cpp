// dolvan_driver_lock.cpp - the lock of one dataset against other hosts.
#include "dolvan_driver_lock.h"

#include "dolvan_driver_run.h"
#include "trel_kadb.h"
#include "trel_str.h"

namespace dolvan_driver {

// Upper-casing lets spellings that differ only in case share one lock: "ab.c" and "AB.C" both give
// "dolvan dataset AB.C".
Dataset_lock::Dataset_lock(const std::string& dataset) : _name("dolvan dataset " + STR_upper(dataset)) {}

Dataset_lock::~Dataset_lock() {
    if (_held) kadb_release(_name.c_str());
}

bool Dataset_lock::take(bool try_only) {
    // The kept text is never cleared, so every later call throws it again.
    if (!_first_failure.empty()) throw Failure(_name, _first_failure);
    int status = try_only ? kadb_try_hold(_name.c_str()) : kadb_hold(_name.c_str());
    if (status == KADB_HELD_ELSEWHERE) return false;
    if (status != 0) throw Failure(_name, failure_text());
    _held = true;
    return true;
}

// Copies the reason at once, since later database calls may replace the layer's last error.
void Dataset_lock::take_first() {
    if (kadb_hold(_name.c_str()) == 0)
        _held = true;
    else
        _first_failure = failure_text();
}

bool Dataset_lock::try_take_quietly() {
    int status = kadb_try_hold(_name.c_str());
    // A failed call leaves this false yet returns true, so only held() tells whether the lock was
    // taken.
    _held = status == 0;
    return status != KADB_HELD_ELSEWHERE;
}

void Dataset_lock::hand_to(Dolvan_run_result& result) {
    if (!_held) return;
    result.held_lock = _name;
    // From here the destructor releases nothing; the name in the result carries the lock.
    _held = false;
}

std::string Dataset_lock::failure_text() {
    return "cannot lock the dataset against other hosts: " + std::string(kadb_last_error());
}

void release_lock(Dolvan_run_result& result) {
    if (result.held_lock.empty()) return;
    kadb_release(result.held_lock.c_str());
    // The emptied name makes a second call do nothing.
    result.held_lock.clear();
}

}  // namespace dolvan_driver
