// batch_run.cpp - the host's run over a list of datasets and its steering.
#include "batch_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "dolvan.h"
#include "msg.h"
#include "run_report.h"
#include "trel_env.h"
#include "trel_kadb.h"
#include "trel_time.h"

namespace {

// Datasets put aside are tried again in rounds, with a pause between rounds
// that grows from the first to the longest; once no lock has come free for
// the patience, the rest wait for their lock the database's busy timeout.
const double PUT_ASIDE_FIRST_PAUSE_SECONDS = 0.01;
const double PUT_ASIDE_LONGEST_PAUSE_SECONDS = 1.0;
const double PUT_ASIDE_PATIENCE_SECONDS = 600.0;

void pause_for(double seconds) {
    struct timespec pause = {static_cast<time_t>(seconds),
                             static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
    nanosleep(&pause, nullptr);  // a halt signal cuts it short; the next step delivers it
}

// Whether the database answers a trivial statement. A connection the server
// closed is noticed by the first try and replaced by the second, so a false
// answer means that a reconnect did not bring the database back; `reason`
// then holds the layer's text. Logs nothing.
bool database_answers(std::string& reason) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        tkadb_query_setup(QUERY_SLOT, "dolvan_database_check", 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, nullptr);
        kadb_query(QUERY_SLOT, "select 1 as answer");
        int status = tkadb_get_exec(QUERY_SLOT);
        kadb_close_query(QUERY_SLOT);
        if (status == 0) return true;
    }
    reason = kadb_last_error();
    return false;
}

// Where each dataset of the list is.
enum class Place {
    untried,  // not run yet (a dataset put aside is untried again)
    in_hand,  // inside the driver
    waiting,  // run, its hand-over deferred
    finished,  // its outcome is final and reported
    left  // listed as not finished (the run stopped or halted)
};

// One run (see the header). The datasets are referred to by their index in
// the list, so that what is left is written in list order.
class Batch_run {
public:
    Batch_run(Dolvan& task, const Trel_env& env, const Batch_settings& settings, const Batch_halt& halt,
              const std::vector<Dataset_ref>& datasets, Run_report& report, Progress_line& progress)
        : _task(task),
          _env(env),
          _settings(settings),
          _halt(halt),
          _datasets(datasets),
          _report(report),
          _progress(progress),
          _options(settings.options),
          _place(datasets.size(), Place::untried) {
        _options.between_steps = [this] { halt_if_asked(); };
    }

    int run() {
        _start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < _datasets.size() && _stop.empty(); ++i) run_dataset(i);
        if (!_stop_at_once) finish_handover();
        retry_put_aside();
        if (_stop_at_once) leave_waiting("not handed over: the run stopped: " + _stop);
        if (!_stop.empty()) {
            std::size_t untried = leave_untried("not tried: the run stopped: " + _stop);
            Msg msg("");
            msg << sev(Msg::E) << "The run stopped: " << _stop << "; " << untried << " of " << _datasets.size()
                << " datasets not tried" << endm;
        }
        return end_run();
    }

private:
    // Runs the dataset `index`; a result whose hand-over is deferred waits
    // in the batch, which is handed over once full.
    void run_dataset(std::size_t index) {
        const Dataset_ref& ref = _datasets[index];
        _progress.show(_tried, ref.dataset, _failures, _bytes, TIME_seconds_since(_start));
        _place[index] = Place::in_hand;
        Dolvan_run_result result = dolvan_archive_dataset(_task, _env, ref.dataset, ref.data_id, _options);
        if (result.outcome == Dolvan_outcome::put_aside) {
            _place[index] = Place::untried;
            _put_aside.push_back(index);
            return;
        }
        ++_tried;
        _bytes += result.bytes;
        if (_settings.show_plans) std::cout << plan_text(result, _settings.show_again) << std::flush;
        if (!result.handover_pending) {
            finished(result, index);
            return;
        }
        _place[index] = Place::waiting;
        _waiting.push_back(result);
        _waiting_index.push_back(index);
        _waiting_bytes += result.bytes;
        if (_waiting.size() >= HANDOVER_BATCH_DATASETS || _waiting_bytes >= HANDOVER_BATCH_BYTES) finish_handover();
    }

    // Runs again the datasets put aside because another host held their
    // lock; usually the other host has handed them over meanwhile. In rounds:
    // each round tries each once more without waiting for its lock, and one
    // still held elsewhere stays aside for the next round, after a pause. A
    // host holds a lock for a whole dataset and its hand-over, which may take
    // long on a busy machine, so the rounds go on while locks come free; only
    // after PUT_ASIDE_PATIENCE_SECONDS without one do the rest wait for their
    // lock the database's busy timeout (and fail at "lock" if it is still
    // held). Each is handed over before the next is tried.
    void retry_put_aside() {
        double pause = PUT_ASIDE_FIRST_PAUSE_SECONDS;
        auto freed = std::chrono::steady_clock::now();
        while (!_put_aside.empty() && _stop.empty()) {
            _options.try_lock = TIME_seconds_since(freed) < PUT_ASIDE_PATIENCE_SECONDS;
            std::vector<std::size_t> again;
            again.swap(_put_aside);
            for (std::size_t index : again) {
                if (!_stop.empty()) return;
                run_dataset(index);
                finish_handover();
            }
            if (_put_aside.size() < again.size()) {
                freed = std::chrono::steady_clock::now();
                pause = PUT_ASIDE_FIRST_PAUSE_SECONDS;
                continue;
            }
            pause_for(pause);
            halt_if_asked();
            pause = std::min(2 * pause, PUT_ASIDE_LONGEST_PAUSE_SECONDS);
        }
    }

    // Hands the waiting datasets over; each result is final afterwards.
    void finish_handover() {
        if (_waiting.empty()) return;
        dolvan_finish_handover(_task, _waiting, _options);
        std::vector<Dolvan_run_result> results;
        std::vector<std::size_t> indices;
        results.swap(_waiting);
        indices.swap(_waiting_index);
        _waiting_bytes = 0;
        for (std::size_t i = 0; i < results.size(); ++i) finished(results[i], indices[i]);
    }

    // Counts a final result, reports it, and decides whether the run goes on.
    void finished(const Dolvan_run_result& result, std::size_t index) {
        _place[index] = Place::finished;
        _report.add(result);
        if (result.outcome != Dolvan_outcome::failed) return;
        ++_failures;
        _left.emplace_back(index,
                           "failed at " + std::string(dolvan_step_name(result.failed_step)) + ": " + result.error);
        if (!_stop_at_once) check_database();
        if (_stop.empty() && _settings.max_failures > 0 && _failures >= _settings.max_failures)
            _stop = std::to_string(_failures) + " datasets failed (--max-failures " +
                    std::to_string(_settings.max_failures) + ")";
    }

    // After a failure: a database that does not answer stops the run at once.
    void check_database() {
        std::string reason;
        if (database_answers(reason)) return;
        _stop = "the database connection is lost and a reconnect did not bring it back: " + reason;
        _stop_at_once = true;
    }

    // Lists the datasets waiting for their hand-over as not finished. Those
    // whose hand-over already failed are final: they are reported.
    void leave_waiting(const std::string& reason) {
        for (std::size_t i = 0; i < _waiting.size(); ++i) {
            if (_waiting[i].outcome == Dolvan_outcome::failed) {
                finished(_waiting[i], _waiting_index[i]);
            } else {
                _place[_waiting_index[i]] = Place::left;
                _left.emplace_back(_waiting_index[i], reason);
            }
        }
        _waiting.clear();
        _waiting_index.clear();
    }

    // Lists the datasets not tried; returns how many.
    std::size_t leave_untried(const std::string& reason) {
        std::size_t untried = 0;
        for (std::size_t i = 0; i < _datasets.size(); ++i) {
            if (_place[i] != Place::untried) continue;
            _place[i] = Place::left;
            _left.emplace_back(i, reason);
            ++untried;
        }
        return untried;
    }

    // A halt signal: the halt line, the summary and the list of what is not
    // finished, then the task's halt event, which ends the process. A halt
    // comes at a step boundary: inside the driver, or inside a hand-over
    // before its flush, its OSFs or its records, so no waiting dataset has
    // its hand-over recorded yet.
    void halt_if_asked() {
        const char* signal_name = _halt.pending ? _halt.pending() : nullptr;
        if (signal_name == nullptr) return;
        const std::string why = std::string("halted by ") + signal_name;
        for (std::size_t i = 0; i < _datasets.size(); ++i) {
            if (_place[i] != Place::in_hand) continue;
            _place[i] = Place::left;
            _left.emplace_back(i, why + " while it was in hand");
        }
        leave_waiting(why + " before its hand-over was recorded");
        leave_untried(why + " before it was tried");
        Msg_context outside("");
        Msg msg("");
        msg << sev(Msg::W) << "Halted by " << signal_name << ": " << not_finished() << " datasets not finished"
            << (_settings.failed_file.empty() ? "" : ", listed in ") << _settings.failed_file << endm;
        end_run();
        _halt.deliver();
    }

    // Datasets not finished: failed, in hand, waiting or not tried.
    std::size_t not_finished() const { return _left.size() - static_cast<std::size_t>(_failures); }

    // The summary (standard output and log) and the list of what is left.
    // Returns the exit status.
    int end_run() {
        _progress.clear();
        std::string summary = _report.summary(TIME_seconds_since(_start), not_finished());
        std::cout << summary << std::endl;
        Msg msg("");
        msg << sev(Msg::I) << "Summary: " << summary << endm;
        bool clean = _left.empty();
        return write_left() && clean ? 0 : 2;
    }

    bool write_left() {
        if (_settings.failed_file.empty()) return true;
        std::stable_sort(_left.begin(), _left.end(), [](const Left& a, const Left& b) { return a.first < b.first; });
        std::vector<Dataset_left> list;
        for (const Left& left : _left) list.push_back({_datasets[left.first], left.second});
        std::string error;
        if (write_dataset_list(_settings.failed_file, list, error)) return true;
        Msg msg("");
        msg << sev(Msg::E) << "The list of the datasets left to do is lost: " << error << endm;
        std::cerr << "dolvan: " << msg_escape(error) << "\n";
        return false;
    }

    using Left = std::pair<std::size_t, std::string>;

    Dolvan& _task;
    const Trel_env& _env;
    const Batch_settings& _settings;
    const Batch_halt& _halt;
    const std::vector<Dataset_ref>& _datasets;
    Run_report& _report;
    Progress_line& _progress;
    Dolvan_run_options _options;
    std::chrono::steady_clock::time_point _start;
    std::vector<Place> _place;
    std::vector<std::size_t> _put_aside;  // untried again: another host held them
    std::size_t _tried = 0;  // run, not put aside
    int _failures = 0;
    unsigned long long _bytes = 0;  // copied so far
    std::vector<Dolvan_run_result> _waiting;  // waiting for their hand-over
    std::vector<std::size_t> _waiting_index;
    unsigned long long _waiting_bytes = 0;
    std::vector<Left> _left;  // not finished, and why
    std::string _stop;  // why the run stops early; "" while it goes on
    bool _stop_at_once = false;
};

}  // namespace

int run_batch(Dolvan& task, const Trel_env& env, const Batch_settings& settings, const Batch_halt& halt,
              const std::vector<Dataset_ref>& datasets, Run_report& report, Progress_line& progress) {
    Batch_run run(task, env, settings, halt, datasets, report, progress);
    return run.run();
}
