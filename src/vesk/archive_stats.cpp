/*
 * Adds up chunk sizes, file counts and timings and turns them into a summary for JSON, the text
 * block of --stats and the progress line. update() feeds the two size totals and operator+= merges
 * in another set of totals; the formatting methods only read the counters. show_progress() decides
 * by last_progress whether a line is due and finds out what the output is. It then leaves the
 * wording to progress_line(), which reads no clock and touches no stream, so its result depends
 * only on its arguments and the object's state.
 */
#include "vesk/archive_stats.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/time.h"
#include "vesk/platform/base.h"
#include "vesk/platform/posix.h"

namespace vesk {

namespace {

// Uses find() because the map is const; a letter that was never counted reads as 0.
int64_t letter_count(const std::map<std::string, int64_t>& counts, const char* letter) {
    auto it = counts.find(letter);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace

Json StatsSummary::to_json() const {
    Json::Object stats;
    for (const auto& [letter, n] : files_stats) stats.emplace_back(letter, Json(n));
    return Json::obj({{"original_size", original_size.to_json()},
                      {"nfiles", Json(nfiles)},
                      {"hashing_time", Json(hashing_time)},
                      {"chunking_time", Json(chunking_time)},
                      {"files_stats", Json(std::move(stats))}});
}

void Statistics::update(uint64_t size, bool unique) {
    osize += size;
    if (unique) usize += size;
}

Statistics& Statistics::operator+=(const Statistics& other) {
    osize += other.osize;
    usize += other.usize;
    nfiles += other.nfiles;
    chunking_time += other.chunking_time;
    hashing_time += other.hashing_time;
    // operator[] starts a letter new to this side at 0, so A=2 merged with A=1, M=3 gives A=3,
    // M=3.
    for (const auto& [letter, n] : other.files_stats) files_stats[letter] += n;
    return *this;
}

// The deduplicated size and the byte counters are left out here; str() does print them.
StatsSummary Statistics::as_dict() const {
    StatsSummary s;
    s.original_size = FileSize(static_cast<int64_t>(osize), iec);
    s.nfiles = nfiles;
    s.hashing_time = hashing_time;
    s.chunking_time = chunking_time;
    s.files_stats = files_stats;
    return s;
}

std::string Statistics::osize_fmt() const { return format_file_size(static_cast<double>(osize), 2, false, iec); }
std::string Statistics::usize_fmt() const { return format_file_size(static_cast<double>(usize), 2, false, iec); }

std::string Statistics::str() const {
    std::string out;
    auto line = [&out](std::string_view label, const std::string& value) {
        out.append(label);
        out += ' ';
        out += value;
        out += '\n';
    };
    line("Number of files:", std::to_string(nfiles));
    line("Original size:", osize_fmt());
    line("Deduplicated size:", usize_fmt());
    line("Time spent in hashing:", format_timedelta(hashing_time));
    line("Time spent in chunking:", format_timedelta(chunking_time));
    line("Added files:", std::to_string(letter_count(files_stats, "A")));
    line("Unchanged files:", std::to_string(letter_count(files_stats, "U")));
    line("Modified files:", std::to_string(letter_count(files_stats, "M")));
    line("Error files:", std::to_string(letter_count(files_stats, "E")));
    line("Files changed while reading:", std::to_string(letter_count(files_stats, "C")));
    line("Bytes read from remote:", std::to_string(rx_bytes));
    line("Bytes sent to remote:", std::to_string(tx_bytes));
    return out;
}

std::string Statistics::progress_line(const Item* item, bool final, const ProgressTarget& target, double now) const {
    const std::string path = item && item->path ? *item->path : std::string();
    if (output_json) {
        Json data = Json::object();
        // The final record carries no counters or path, only the three fields set below.
        if (!final) {
            data = as_dict().to_json();
            if (item) data.update(text_to_json("path", path));
        }
        data.set("time", Json(now));
        data.set("type", Json("archive_progress"));
        data.set("finished", Json(final));
        return data.dump() + "\n";
    }
    if (!target.is_terminal) {
        if (final) return "\n";
        return osize_fmt() + " O " + usize_fmt() + " U " + std::to_string(nfiles) + " N " + remove_surrogates(path) +
               "\n";
    }
    // A negative width would turn into a huge length in the size_t cast below, so it counts as 0.
    const int columns = std::max(target.columns, 0);
    // Blanks wipe the previous line and "\r" takes the cursor back, so later output starts on an
    // empty line.
    if (final) return std::string(static_cast<size_t>(columns), ' ') + "\r";
    std::string msg = osize_fmt() + " O " + usize_fmt() + " U " + std::to_string(nfiles) + " N ";
    int space = columns - static_cast<int>(swidth(msg));
    // With 80 columns and 45 cells of counters, 35 are left for the path. With 50 columns only 5
    // would be left, so the counters go and the path gets all 50.
    if (space < 12) {
        msg.clear();
        space = columns;
    }
    if (space >= 8) msg += ellipsis_truncate(remove_surrogates(path), space);
    return msg + "\r";
}

void Statistics::show_progress(const Item* item, bool final, ErrorIgnoringTextIOWrapper* stream,
                               std::optional<double> dt) {
    const double now = current_clock().monotonic();
    // The monotonic clock keeps the interval right when the system time is changed. The limit is
    // strict: with dt 0.5 and the last line at 10.0, a call at 10.5 is still skipped.
    if (dt && now - last_progress <= *dt) return;
    last_progress = now;
    ErrorIgnoringTextIOWrapper& out = stream ? *stream : stderr_wrapper();
    ProgressTarget target;
    if (!output_json) {
        target.is_terminal = isatty(out.fd()) == 1;
        if (target.is_terminal) {
            if (auto w = terminal_width(out.fd())) {
                target.columns = *w;
            } else if (const char* c = std::getenv("COLUMNS")) {
                char* end = nullptr;
                long v = std::strtol(c, &end, 10);
                // The whole value must be a number from 1 to 99999; "80x" is refused and the
                // default width stays.
                if (end && *end == '\0' && v > 0 && v < 100000) target.columns = static_cast<int>(v);
            }
        }
    }
    out.write(progress_line(item, final, target, current_clock().wall()));
    out.flush();
}

}  // namespace vesk
