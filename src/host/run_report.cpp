// run_report.cpp - the JSON report, the progress line, the summary and the plan.
#include "run_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "msg.h"

// Turns dataset results into what the user reads: JSON objects, dry-run text, running totals and a
// terminal progress line. Each result passed to Run_report::add updates the counters, which
// summary later prints, and goes through result_json into the report file when one is open. The
// progress line keeps its last text, so that it can be wiped and drawn again around other messages
// on standard error. The plan text and the JSON share the name functions for outcomes, states and
// steps.
nlohmann::json result_json(const Dolvan_run_result& result) {
    nlohmann::json members = nlohmann::json::array();
    for (const Dolvan_member_copy& member : result.members)
        members.push_back({{"source", member.source}, {"destination", member.destination}, {"bytes", member.bytes}});
    return {{"dataset", result.dataset},
            {"data_id", result.data_id},
            {"status", dolvan_outcome_name(result.outcome)},
            {"state", dolvan_state_name(result.state)},
            {"members", members},
            {"request_file", result.request_file},
            {"rows_written", result.rows_written},
            {"copies", result.copies},
            {"bytes", result.bytes},
            {"osf", result.osf},
            {"failed_step", dolvan_step_name(result.failed_step)},
            {"error", result.error},
            {"notes", result.notes}};
}

namespace {

// What a run would do with a dataset found in `result`'s state.
const char* planned_work(const Dolvan_run_result& result, bool again) {
    // Tested before the state, so that a dataset already handed over is announced as work when it
    // is to be archived again.
    if (again) return "archive it again: a new request, its records, request file, copies and OSF";
    switch (result.state) {
        case Dolvan_state::new_archive: return "archive it: records, request file, copies and OSF";
        case Dolvan_state::unfinished:
            return "complete it: the missing conversions, request file, copies and OSF; its records stand";
        case Dolvan_state::handed_over: return "nothing: it is archived and handed over";
        case Dolvan_state::undecided: break;
    }
    return "nothing";
}

}  // namespace

std::string plan_text(const Dolvan_run_result& result, bool again) {
    std::ostringstream text;
    text << msg_escape(result.dataset) << " " << msg_escape(result.data_id) << ":";
    // A failure ends the text here, before the state, notes and members are looked at.
    if (result.outcome == Dolvan_outcome::failed) {
        text << " failed at " << dolvan_step_name(result.failed_step) << ": " << msg_escape(result.error) << "\n";
        return text.str();
    }
    text << " " << dolvan_state_name(result.state) << "; would " << planned_work(result, again) << "\n";
    for (const std::string& note : result.notes) text << "  " << msg_escape(note) << "\n";
    if (result.state == Dolvan_state::handed_over && !again) return text.str();
    text << "  request file " << msg_escape(result.request_file) << "\n";
    for (const Dolvan_member_copy& member : result.members)
        text << "  member " << msg_escape(member.source) << " -> " << msg_escape(member.destination) << "\n";
    return text.str();
}

Run_report::~Run_report() {
    if (_out != nullptr) std::fclose(_out);
}

bool Run_report::open(const std::string& path, std::string& error) {
    // Until this succeeds _out stays null, and add only counts without writing.
    _out = std::fopen(path.c_str(), "w");
    if (_out != nullptr) return true;
    error = "cannot create the report file " + path + ": " + std::strerror(errno);
    return false;
}

void Run_report::add(const Dolvan_run_result& result) {
    switch (result.outcome) {
        case Dolvan_outcome::archived: ++_archived; break;
        case Dolvan_outcome::already_archived: ++_already; break;
        case Dolvan_outcome::planned:
            ++_planned;
            // A dry run copies nothing, so the files and bytes come from the member list: three
            // members add 3 to the files.
            _files += static_cast<long long>(result.members.size());
            _bytes += dolvan_member_bytes(result);
            break;
        case Dolvan_outcome::failed: ++_failed; break;
        case Dolvan_outcome::put_aside:  // reported when it is run again
            // Returns instead of breaking, so that the state count, the totals and the report line
            // are skipped too; otherwise the dataset would count twice once it is run again.
            return;
    }
    // The state's numeric value is the index, so Dolvan_state must stay within the four slots of
    // _states.
    ++_states[static_cast<int>(result.state)];
    _files += result.copies;
    _bytes += result.bytes;
    if (_out == nullptr) return;
    // dump() without an indent gives a single line and escapes line breaks inside strings, which
    // keeps one object per line. The newline is part of the same write.
    std::string line = result_json(result).dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), _out);
    std::fflush(_out);
}

std::string Run_report::summary(double elapsed_seconds, std::size_t not_finished) const {
    std::ostringstream text;
    if (_planned > 0) text << "planned " << _planned << ", ";
    text << "archived " << _archived << ", already archived " << _already << ", failed " << _failed << ", files "
         << _files << ", bytes " << _bytes;
    if (not_finished > 0) text << ", not finished " << not_finished;
    text << ", elapsed ";
    text.precision(2);
    // Fixed notation with precision 2 affects only the elapsed time, so 3.5 prints as "3.50 s";
    // the counts are integers.
    text << std::fixed << elapsed_seconds << " s; new " << state_count(Dolvan_state::new_archive) << ", unfinished "
         << state_count(Dolvan_state::unfinished) << ", handed over " << state_count(Dolvan_state::handed_over);
    return text.str();
}

Progress_line::Progress_line(bool active, std::size_t total) : _active(active), _total(total) {}

namespace {

// "12.3 MB": a size in decimal units, one decimal.
std::string size_text(unsigned long long bytes) {
    const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so larger sizes stay in TB. Example: 12345678 is divided twice,
    // giving 12.345678 at index 2, printed as "12.3 MB".
    while (value >= 1000.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // Below 1000 the exact integer is printed without a decimal: 999 gives "999 B".
    if (unit == 0)
        std::snprintf(text, sizeof text, "%llu B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// "1:05:09" or "4:07": a duration in whole seconds.
std::string duration_text(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 becomes 60 and prints as "1:00"
    // rather than "0:60". With 3909 the parts are 1, 65 % 60 = 5 and 9, hence "1:05:09".
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

void Progress_line::show(std::size_t done, const std::string& dataset, int failures, unsigned long long bytes,
                         double elapsed_seconds) {
    if (!_active) return;
    std::ostringstream text;
    text << "[" << done << "/" << _total << "] " << msg_escape(dataset) << "  failures " << failures << "  "
         << size_text(bytes);
    // Without a finished dataset or elapsed time there is no rate to divide by, so the estimate is
    // left out. Example: 10 of 40 done in 5 s is 2.0 datasets/s, and the remaining 30 take 15 s,
    // shown as "0:15 left".
    if (done > 0 && elapsed_seconds > 0.0) {
        double rate = static_cast<double>(done) / elapsed_seconds;
        text.precision(1);
        text << std::fixed << "  " << rate << " datasets/s  " << duration_text((_total - done) / rate) << " left";
    }
    // Kept so that redraw and write_above can repeat the line without the figures being passed
    // again.
    _text = text.str();
    redraw();
}

// The line ends with a carriage return, so that a message written to the
// terminal afterwards starts at the left margin.
void Progress_line::redraw() {
    // An empty text means that no line is on show, either before the first show or after clear.
    if (!_active || _text.empty()) return;
    // The escape sequence erases to the end of the line, so a shorter text leaves no tail of a
    // longer one behind.
    std::fprintf(stderr, "\r\033[K%s\r", _text.c_str());
    std::fflush(stderr);
}

// Erases the line, writes the message where it stood, then draws the line below. The message must
// end with a newline, or the redraw would erase its last line.
void Progress_line::write_above(const std::string& lines) {
    if (_active && !_text.empty()) std::fputs("\r\033[K", stderr);
    std::fputs(lines.c_str(), stderr);
    std::fflush(stderr);
    redraw();
}

void Progress_line::clear() {
    if (!_active) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    // Forgetting the text keeps a later redraw or write_above from bringing the line back before
    // the next show.
    _text.clear();
}
