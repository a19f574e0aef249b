// dolvan_driver_lock.h - the lock of one dataset against other hosts, held
// from its plan or its assembly until its hand-over is recorded (the record
// of dolvan_handover.h). Private to the library's units.
#ifndef DOLVAN_DRIVER_LOCK_H
#define DOLVAN_DRIVER_LOCK_H

#include <string>

#include "dolvan_driver.h"

namespace dolvan_driver {

// Holds the lock of one dataset, a lock of the database layer named
// "dolvan dataset " + the dataset name in upper case, so that two hosts
// handed the same dataset never gather, convert, record, copy or hand it over
// at the same time: the second finds it handed over. Released when it ends,
// unless handed to the result (hand_to) for release_lock after the hand-over.
class Dataset_lock {
public:
    explicit Dataset_lock(const std::string& dataset);
    ~Dataset_lock();
    Dataset_lock(const Dataset_lock&) = delete;
    Dataset_lock& operator=(const Dataset_lock&) = delete;
    // Takes the lock, waiting at most the database's busy timeout. With
    // `try_only`, returns false at once when another host holds it. Throws
    // Bad_val naming the lock and the layer's reason when it cannot be taken,
    // or the failure take_first kept.
    bool take(bool try_only);
    // Takes the lock before any step, waiting at most the busy timeout. A
    // failure leaves the lock not taken and is kept for take() to report in
    // its step, without waiting again.
    void take_first();
    // Takes the lock only when no other host holds it, without waiting;
    // false when another host holds it. A failure of the lock itself leaves
    // the lock not taken, for take() to report in its step.
    bool try_take_quietly();
    bool held() const { return _held; }
    // Hands the held lock to `result`, for release_lock after its hand-over.
    void hand_to(Dolvan_run_result& result);

private:
    static std::string failure_text();

    std::string _name;
    bool _held = false;
    std::string _first_failure;  // of take_first, for take() to report
};

// Gives up the dataset lock that `result` holds (held_lock), if any.
void release_lock(Dolvan_run_result& result);

}  // namespace dolvan_driver

#endif
