// run_report.h - what a run tells: the JSON report, the progress line, the summary, the plan.
#ifndef DOLVAN_HOST_RUN_REPORT_H
#define DOLVAN_HOST_RUN_REPORT_H

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "dolvan_driver.h"

// One dataset's result as a JSON object: "dataset", "data_id", "status" (the
// outcome's name), "state" (the state's name), "members" (objects with "source", "destination",
// "bytes"), "request_file", "rows_written", "copies", "bytes", "osf",
// "failed_step", "error" and "notes".
nlohmann::json result_json(const Dolvan_run_result& result);

// The dry run's text for one dataset: its state and what a run would do
// (`again`: a run that archives it again on purpose), what the state rests
// on, then, unless nothing would be done, the request file's name and one
// line per member with its ingest destination; a failure instead names the
// step and the error.
std::string plan_text(const Dolvan_run_result& result, bool again);

// Totals of a run and the optional JSON-lines report file.
class Run_report {
public:
    Run_report() = default;
    ~Run_report();
    Run_report(const Run_report&) = delete;
    Run_report& operator=(const Run_report&) = delete;

    // Opens (truncates) `path` for one JSON object a line. Returns false with
    // `error` set when it cannot be created.
    bool open(const std::string& path, std::string& error);

    // Counts `result` (its outcome and its state) and, when a report file is
    // open, writes its line and flushes it, so that a report cut short by a
    // kill holds whole lines only. The host adds a result as soon as its
    // outcome is final. A result put aside is neither counted nor written: it
    // is reported when it is run again. A planned (dry run) result counts the
    // files and bytes it would copy.
    void add(const Dolvan_run_result& result);

    int failed() const { return _failed; }
    int state_count(Dolvan_state state) const { return _states[static_cast<int>(state)]; }

    // "archived N, already archived N, failed N, files N, bytes N, elapsed S s;
    // new N, unfinished N, handed over N" (with "planned N" first for a dry
    // run, and ", not finished N" before the time when `not_finished` is not
    // 0), the last three counting the states the datasets were found in.
    std::string summary(double elapsed_seconds, std::size_t not_finished = 0) const;

private:
    std::FILE* _out = nullptr;
    int _archived = 0;
    int _already = 0;
    int _planned = 0;
    int _failed = 0;
    int _states[4] = {0, 0, 0, 0};  // by Dolvan_state
    long long _files = 0;
    unsigned long long _bytes = 0;
};

// The progress line of a run of several datasets on a terminal: done/total,
// the dataset in hand, the failures so far, the bytes copied, the rate and
// the estimated time left, redrawn in place on standard error. Inactive, it
// draws nothing.
class Progress_line {
public:
    Progress_line(bool active, std::size_t total);
    // Draws the line for the dataset about to run: `done` datasets done in
    // `elapsed_seconds`, `bytes` copied so far.
    void show(std::size_t done, const std::string& dataset, int failures, unsigned long long bytes,
              double elapsed_seconds);
    // Writes `lines` (whole lines) on standard error above the line, which
    // is drawn again below them; inactive, only writes them.
    void write_above(const std::string& lines);
    // Draws the line again after a message was written over it.
    void redraw();
    // Removes the line.
    void clear();
    bool active() const { return _active; }

private:
    bool _active;
    std::size_t _total;
    std::string _text;
};

#endif
