// The statistics of a run or of one archive: sizes of the chunks stored and
// reused, file counts per status letter, timings, and the progress line that
// a run shows while it goes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vesk/cache.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/item.h"

namespace vesk {

// The statistics map of a run or an archive (JSON: "original_size" as a
// plain number).
struct StatsSummary {
    FileSize original_size;
    int64_t nfiles = 0;
    double hashing_time = 0;
    double chunking_time = 0;
    std::map<std::string, int64_t> files_stats;
    Json to_json() const;
};

// Sizes, file counts and timings of a run (or of one archive).
class Statistics : public ChunkStatsSink {
public:
    explicit Statistics(bool output_json = false, bool iec = false) : output_json(output_json), iec(iec) {}

    uint64_t osize = 0;  // bytes of all chunks stored or reused
    uint64_t usize = 0;  // bytes of the chunks newly stored
    int64_t nfiles = 0;
    // Count per file status letter ("A", "U", "M", "E", "C", ...).
    std::map<std::string, int64_t> files_stats;
    double chunking_time = 0;
    double hashing_time = 0;
    uint64_t rx_bytes = 0, tx_bytes = 0;
    bool output_json = false;
    bool iec = false;
    // Monotonic seconds of the last progress line (0: none yet).
    double last_progress = 0;

    // Counts a chunk stored (unique) or reused.
    void update(uint64_t size, bool unique) override;
    // Adds another run's sizes, file count, times and letter counts (not its
    // byte counters, output settings or progress time).
    Statistics& operator+=(const Statistics& other);

    StatsSummary as_dict() const;
    std::string osize_fmt() const;
    std::string usize_fmt() const;
    // The twelve-line text form of --stats, each line ending in "\n".
    std::string str() const;

    // Where a progress line goes and how it is shaped.
    struct ProgressTarget {
        bool is_terminal = false;
        int columns = 80;
    };
    // The text of one progress line, line end included: a JSON record
    // (output_json; `now` is its "time", seconds since the epoch), a plain
    // line, or a line fitted to a terminal's width ending in "\r".
    std::string progress_line(const Item* item, bool final, const ProgressTarget& target, double now) const;
    // Writes the progress line to `stream` (default: standard error) and
    // flushes it. With dt, nothing happens unless more than dt seconds passed
    // since the last line.
    void show_progress(const Item* item = nullptr, bool final = false, ErrorIgnoringTextIOWrapper* stream = nullptr,
                       std::optional<double> dt = std::nullopt);
};

}  // namespace vesk
