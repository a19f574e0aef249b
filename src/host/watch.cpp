// watch.cpp - the watch mode: the host's event loop over its pipeline's OSFs.
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "dolvan.h"
#include "dolvan_arch_map.h"
#include "dolvan_valid_extension.h"
#include "host_common.h"
#include "msg.h"
#include "run_report.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_osf.h"
#include "trel_sys.h"
#include "trel_time.h"

namespace {

const char* const TASK_STAGE_ID = "TASK_STAGE_ID";
const char* const TASK_NEXT_STAGE_ID = "TASK_NEXT_STAGE_ID";
const char* const POLL_INTERVAL = "POLL_INTERVAL";
const char* const CLAIM_LEASE = "CLAIM_LEASE";
const char* const OSF_SWEEP_INTERVAL = "OSF_SWEEP_INTERVAL";
const char* const SUMMARY_INTERVAL = "SUMMARY_INTERVAL";
const char* const WAITING = "w";
const char* const PROCESSING = "p";
const char* const COMPLETE = "c";
const char* const ERROR_STATUS = "e";

// The longest stretch of a sweep between two looks at the signals and the
// clock of the polls.
const double SWEEP_SLICE_SECONDS = 0.05;

using Clock = std::chrono::steady_clock;

Clock::time_point after_seconds(Clock::time_point from, double seconds) {
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void log(Msg::SEVERITY severity, const std::string& text) {
    Msg msg("");
    msg << sev(severity) << text << endm;
}

// A number of seconds >= 0 from item `key` (default `fallback`).
bool read_seconds(const Trel_env& env, const char* key, double fallback, double& seconds, std::string& error) {
    if (!env.has_res_item(key)) {
        seconds = fallback;
        return true;
    }
    std::string text = env.get_res_item(key);
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds >= 0) return true;
    error = std::string(key) + " value \"" + text + "\" is not a number of seconds";
    return false;
}

// The name component of a file specification (its file name, no extension).
std::string name_component(const std::string& spec) {
    std::vector<char> buffer(spec.size() + 2, '\0');
    if (SYS_old_file_cmpnt(spec.c_str(), buffer.data(), buffer.size(), 1) != 0) return "";
    return buffer.data();
}

std::string host_name() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// A claim's holder: "<host> <pid> <time of the claim>".
struct Holder {
    std::string host;
    long pid = 0;
    long long since = 0;
};

bool parse_holder(const std::string& text, Holder& holder) {
    std::istringstream in(text);
    return static_cast<bool>(in >> holder.host >> holder.pid >> holder.since);
}

class Watcher {
public:
    Watcher(Dolvan& task, const Trel_env& env, const Watch_settings& settings, Dolvan_run_options options,
            Run_report& report, const Watch_signals& signals)
        : _task(task),
          _env(env),
          _settings(settings),
          _options(std::move(options)),
          _report(report),
          _signals(signals),
          _host(host_name()),
          _start(Clock::now()),
          _last_summary(_start) {
        _options.defer_handover = true;
        // A claimed dataset is this host's alone among the watchers: its
        // lock is taken before its state is read, and the state read once.
        _options.lock_first = true;
        _options.between_steps = [this] { check_halt(); };
    }

    int run() {
        log(Msg::I, "Watching pipeline " + _settings.path + " for stage " + _settings.stage + " waiting, every " +
                        seconds_text(_settings.poll_interval) + " s");
        for (;;) {
            check_halt();
            check_reinit();
            summary_if_due();
            start_sweep_if_due();
            _task.process_time_event("poll", nullptr, _env);
            int done = poll();
            if (done > 0) continue;
            if (_settings.once && !_sweep.running()) break;
            // With --once, a sweep that is due is finished before the end:
            // what it finds waiting is taken too.
            if (_settings.once)
                sweep_until(Clock::time_point::max());
            else
                pause();
        }
        end_summary();
        return _failures == 0 ? 0 : 2;
    }

private:
    static std::string seconds_text(double seconds) {
        std::ostringstream text;
        text << seconds;
        return text.str();
    }

    std::string new_holder() const {
        return _host + " " + std::to_string(static_cast<long>(getpid())) + " " +
               std::to_string(static_cast<long long>(std::time(nullptr)));
    }

    Osf_change change_of(const std::string& dataset, const std::string& data_id) const {
        Osf_change change;
        change.path = _settings.path;
        change.dataset = dataset;
        change.data_id = data_id;
        return change;
    }

    // Waits one poll interval, waking early for a signal; a sweep of the
    // store's index runs meanwhile, in slices, so that the polls keep their
    // pace while it runs.
    void pause() {
        const Clock::time_point end = after_seconds(Clock::now(), _settings.poll_interval);
        if (_sweep.running()) sweep_until(end);
        for (Clock::time_point now = Clock::now(); now < end && !_signals.halt_pending(); now = Clock::now()) {
            double slice = std::min(SWEEP_SLICE_SECONDS, seconds_between(now, end));
            struct timespec wait = {static_cast<time_t>(slice), static_cast<long>((slice - std::floor(slice)) * 1e9)};
            nanosleep(&wait, nullptr);
        }
    }

    // Starts the sweep of the store's index when it is due (see Osf_sweep).
    // After a failed sweep the next try waits one sweep interval, so that a
    // store that cannot be swept costs neither a sweep nor a log line at
    // every poll.
    void start_sweep_if_due() {
        if (Clock::now() < _sweep_retry) return;
        std::string error;
        int started = _sweep.start(_settings.path, _settings.sweep_interval, error);
        if (started < 0) sweep_failed("Cannot sweep the OSF index of pipeline " + _settings.path + ": " + error);
        if (started > 0) log(Msg::I, "Sweeping the OSF index of pipeline " + _settings.path);
    }

    void sweep_failed(const std::string& text) {
        log(Msg::E, text);
        _sweep_retry = after_seconds(Clock::now(), _settings.sweep_interval);
    }

    // Sweeps in slices until `end` or the sweep's end, looking at the
    // signals between slices.
    void sweep_until(Clock::time_point end) {
        while (_sweep.running() && !_signals.halt_pending()) {
            const Clock::time_point now = Clock::now();
            if (now >= end) return;
            std::string error;
            int more = _sweep.step(std::min(end, after_seconds(now, SWEEP_SLICE_SECONDS)), error);
            if (more < 0)
                sweep_failed("The sweep of the OSF index of pipeline " + _settings.path + " failed: " + error);
            if (more == 0) {
                Osf_sweep::Counts counts = _sweep.counts();
                log(Msg::I, "Swept the OSF index of pipeline " + _settings.path + ": " +
                                std::to_string(counts.osfs_read) + " OSFs read, " +
                                std::to_string(counts.entries_made) + " entries made, " +
                                std::to_string(counts.entries_removed) + " removed");
            }
        }
    }

    // The summary of the watch so far, every SUMMARY_INTERVAL (0: never),
    // on standard output and in the log.
    void summary_if_due() {
        if (_settings.summary_interval <= 0) return;
        const Clock::time_point now = Clock::now();
        if (seconds_between(_last_summary, now) < _settings.summary_interval) return;
        _last_summary = now;
        const std::string line = "Summary so far: " + _report.summary(seconds_between(_start, now));
        std::cout << line << std::endl;
        log(Msg::I, line);
    }

    // The summary of the whole watch, as a batch run ends: on standard
    // output, and as the log's last line.
    void end_summary() {
        const std::string summary = _report.summary(TIME_seconds_since(_start));
        std::cout << summary << std::endl;
        log(Msg::I, "Summary: " + summary);
    }

    void check_reinit() {
        if (!_signals.take_reinit()) return;
        _task.process_reinit_event("SIGHUP", nullptr, _env);
        try {
            Dolvan_arch_map* map = new Dolvan_arch_map();
            Dolvan_valid_extension* ext = nullptr;
            try {
                ext = new Dolvan_valid_extension();
            } catch (...) {
                delete map;
                throw;
            }
            delete _task._archive_map;
            delete _task._ext;
            _task._archive_map = map;
            _task._ext = ext;
            log(Msg::I, "Reinit (SIGHUP): archive class map and valid extensions loaded again");
        } catch (const Trel_exceptions& failure) {
            log(Msg::E, "Reinit (SIGHUP): the reference tables could not be loaded again, the old ones are kept: " +
                            failure.str());
        }
    }

    // A halt gives back the claims in hand, then ends the process.
    void check_halt() {
        if (!_signals.halt_pending()) return;
        give_back(_claimed);
        _claimed.clear();
        log(Msg::I, "Watch halted");
        end_summary();
        _signals.halt();
    }

    struct Claimed {
        std::string dataset;
        std::string data_id;
        std::string holder;
    };

    // A stage status to write for a claimed dataset, and the log line that
    // says so once it is written.
    struct Due_mark {
        Claimed claimed;
        const char* status;
        std::string result_text;  // the dataset's result, logged with the mark; empty: none
        Msg::SEVERITY severity;
    };

    Osf_change claim_change(const Osf_entry& entry) const {
        Osf_change change = change_of(entry.dataset, entry.data_id);
        change.set = {{_settings.stage, PROCESSING}};
        change.when = {{_settings.stage, WAITING}};
        change.record_holder = true;
        change.holder = new_holder();
        return change;
    }

    // Sets the claimed stage to the mark's status (and the next stage
    // waiting after a completion), provided the claim is still ours.
    Osf_change mark_change(const Due_mark& due) const {
        Osf_change change = change_of(due.claimed.dataset, due.claimed.data_id);
        change.set = {{_settings.stage, due.status}};
        if (std::strcmp(due.status, COMPLETE) == 0 && !_settings.next_stage.empty())
            change.set.emplace_back(_settings.next_stage, WAITING);
        change.when = {{_settings.stage, PROCESSING}};
        change.match_holder = true;
        change.holder_match = due.claimed.holder;
        return change;
    }

    // Logs the dataset's result with the outcome of its mark.
    void report_mark(const Due_mark& due, int result, const std::string& reason) {
        if (result == OSF_UPDATED) {
            if (!due.result_text.empty())
                log(due.severity, due.result_text + "; stage " + _settings.stage + " set to " + due.status);
            return;
        }
        std::string error = reason;
        if (result == OSF_NOT_AS_EXPECTED) error = "its claim was taken over meanwhile";
        if (result == OSF_NO_SUCH_OSF) error = "the OSF is gone";
        if (!due.result_text.empty()) log(due.severity, due.result_text);
        log(Msg::E, "Cannot set stage " + _settings.stage + " of " + due.claimed.dataset + " " + due.claimed.data_id +
                        " to " + due.status + ": " + error);
    }

    // Writes the due marks and claims the waiting datasets of `entries` in
    // one update of the store, with one flush: the marks of one batch travel
    // with the claims of the next. Returns the claims won.
    std::vector<Claimed> mark_and_claim(const std::vector<Osf_entry>& entries) {
        std::vector<Osf_change> changes;
        for (const Due_mark& due : _due_marks) changes.push_back(mark_change(due));
        const std::size_t marks = changes.size();
        for (const Osf_entry& entry : entries) changes.push_back(claim_change(entry));
        if (changes.empty()) return {};
        std::vector<int> statuses;
        std::vector<std::string> errors;
        OSF_update_many(changes, statuses, errors);
        std::vector<Due_mark> written;
        written.swap(_due_marks);
        for (std::size_t i = 0; i < marks; ++i) report_mark(written[i], statuses[i], errors[i]);
        std::vector<Claimed> won;
        for (std::size_t i = marks; i < changes.size(); ++i) {
            if (statuses[i] == OSF_UPDATE_ERROR)
                log(Msg::E, "Cannot claim " + changes[i].dataset + " " + changes[i].data_id + ": " + errors[i]);
            if (statuses[i] == OSF_UPDATED)
                won.push_back(Claimed{changes[i].dataset, changes[i].data_id, changes[i].holder});
        }
        return won;
    }

    // Writes the due marks now, with one flush.
    void write_marks() { mark_and_claim({}); }

    // Sets the claimed stage of each of `claimed` to its status of `statuses`
    // now, with the marks already due.
    void mark(const std::vector<Claimed>& claimed, const std::vector<const char*>& statuses) {
        for (std::size_t i = 0; i < claimed.size(); ++i)
            _due_marks.push_back(Due_mark{claimed[i], statuses[i], std::string(), Msg::I});
        write_marks();
    }

    void give_back(const std::vector<Claimed>& claimed) {
        mark(claimed, std::vector<const char*>(claimed.size(), WAITING));
        for (const Claimed& one : claimed)
            log(Msg::I, "Claim of " + one.dataset + " " + one.data_id + " given back: stage " + _settings.stage +
                            " waiting again");
    }

    bool holder_gone(const Holder& holder) const {
        if (holder.host == _host) {
            if (holder.pid == static_cast<long>(getpid())) return false;
            return kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH;
        }
        return static_cast<double>(std::time(nullptr) - holder.since) > _settings.lease;
    }

    // One poll of the store: releases the stale claims and archives the
    // waiting datasets of one listing (listed again only when claims were
    // released, which are waiting now). Returns how many it claimed.
    int poll() {
        std::vector<Osf_entry> entries;
        if (!list(entries)) return 0;
        if (release_stale_claims(entries) > 0 && !list(entries)) return 0;
        return archive_waiting(entries);
    }

    // The OSFs of the watched stage; false (logged) when the store cannot be
    // read.
    bool list(std::vector<Osf_entry>& entries) {
        std::string error;
        if (OSF_list_stage_statuses(_settings.path, _settings.stage, {WAITING, PROCESSING}, entries, error))
            return true;
        log(Msg::E, "Cannot poll pipeline " + _settings.path + ": " + error);
        return false;
    }

    // Gives back the claims of `entries` whose holder is gone; returns how
    // many.
    std::size_t release_stale_claims(const std::vector<Osf_entry>& entries) {
        std::vector<Claimed> stale;
        for (const Osf_entry& entry : entries) {
            Holder holder;
            if (entry.status != PROCESSING || !parse_holder(entry.holder, holder) || !holder_gone(holder)) continue;
            stale.push_back(Claimed{entry.dataset, entry.data_id, entry.holder});
            log(Msg::W, "Released the claim of " + entry.dataset + " " + entry.data_id + " held by \"" + entry.holder +
                            "\": its holder is gone");
        }
        mark(stale, std::vector<const char*>(stale.size(), WAITING));
        return stale.size();
    }

    // The waiting datasets of the poll, from a random place on: hosts that
    // poll one store at the same moment start apart instead of contending
    // for the same first datasets.
    std::vector<Osf_entry> waiting(const std::vector<Osf_entry>& entries) {
        std::vector<Osf_entry> found;
        for (const Osf_entry& entry : entries) {
            if (entry.status == WAITING) found.push_back(entry);
        }
        if (found.size() > 1) {
            std::size_t start = std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(_random);
            std::rotate(found.begin(), found.begin() + static_cast<long>(start), found.end());
        }
        return found;
    }

    // Claims and archives the waiting datasets of `entries`, up to one
    // hand-over batch at a time; returns how many it claimed.
    int archive_waiting(const std::vector<Osf_entry>& entries) {
        std::vector<Osf_entry> candidates = waiting(entries);
        int done = 0;
        for (std::size_t first = 0; first < candidates.size(); first += HANDOVER_BATCH_DATASETS) {
            check_halt();
            summary_if_due();
            std::size_t last = std::min(candidates.size(), first + HANDOVER_BATCH_DATASETS);
            std::vector<Claimed> won = mark_and_claim(std::vector<Osf_entry>(
                candidates.begin() + static_cast<long>(first), candidates.begin() + static_cast<long>(last)));
            std::vector<Dolvan_run_result> results;
            for (const Claimed& claimed : won) {
                _claimed.push_back(claimed);
                _task.process_osf_event(claimed.dataset, nullptr, _env);
                results.push_back(dolvan_archive_dataset(_task, _env, claimed.dataset, claimed.data_id, _options));
            }
            finish(results);
            done += static_cast<int>(won.size());
        }
        write_marks();
        return done;
    }

    // Hands the archived datasets over and reports them; their stages are
    // marked with the next claims (mark_and_claim) or by write_marks.
    void finish(std::vector<Dolvan_run_result>& results) {
        if (results.empty()) return;
        dolvan_finish_handover(_task, results, _options);
        for (std::size_t i = 0; i < results.size(); ++i) {
            bool failed = results[i].outcome == Dolvan_outcome::failed;
            _report.add(results[i]);
            _failures += failed;
            const char* status = failed ? ERROR_STATUS : COMPLETE;
            _due_marks.push_back(
                Due_mark{_claimed[i], status, dolvan_result_text(results[i]), failed ? Msg::E : Msg::I});
        }
        _claimed.clear();
        results.clear();
    }

    Dolvan& _task;
    const Trel_env& _env;
    const Watch_settings& _settings;
    Dolvan_run_options _options;
    Run_report& _report;
    const Watch_signals& _signals;
    std::string _host;
    std::vector<Claimed> _claimed;  // the batch in hand, in the order of its results
    std::vector<Due_mark> _due_marks;  // handed over, their stages not yet written
    int _failures = 0;
    std::mt19937 _random{std::random_device{}()};
    Osf_sweep _sweep;
    Clock::time_point _sweep_retry;  // no sweep is started before
    Clock::time_point _start;
    Clock::time_point _last_summary;
};

}  // namespace

bool read_watch_settings(const Dolvan& task, const Trel_env& env, Watch_settings& settings, std::string& error) {
    settings.path = name_component(task._path);
    if (settings.path.empty()) {
        error = "the pipeline path file \"" + task._path + "\" has no name to watch";
        return false;
    }
    if (!env.has_res_item(TASK_STAGE_ID) || env.get_res_item(TASK_STAGE_ID).empty()) {
        error = std::string("watch mode needs the resource item ") + TASK_STAGE_ID + " (the stage of this task)";
        return false;
    }
    settings.stage = env.get_res_item(TASK_STAGE_ID);
    settings.next_stage = env.has_res_item(TASK_NEXT_STAGE_ID) ? env.get_res_item(TASK_NEXT_STAGE_ID) : "";
    return read_seconds(env, POLL_INTERVAL, 5.0, settings.poll_interval, error) &&
           read_seconds(env, CLAIM_LEASE, 3600.0, settings.lease, error) &&
           read_seconds(env, OSF_SWEEP_INTERVAL, 3600.0, settings.sweep_interval, error) &&
           read_seconds(env, SUMMARY_INTERVAL, 600.0, settings.summary_interval, error);
}

int run_watch(Dolvan& task, const Trel_env& env, const Watch_settings& settings, Dolvan_run_options options,
              Run_report& report, const Watch_signals& signals) {
    Watcher watcher(task, env, settings, std::move(options), report, signals);
    return watcher.run();
}
