// The benchmark commands: crud times whole commands against a real
// repository, cpu times the processor-bound building blocks in memory. What
// they print and which command lines crud runs are offered here too, for the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/archiver/commands.h"

namespace vesk::archiver {

// One of crud's rows: count files of size bytes, all zero or random.
struct CrudRow {
    std::string_view name;  // "Z-BIG", ..., or "Z-TEST" / "R-TEST" (static texts)
    int64_t count;
    int64_t size;
    bool random;
};

// The rows in the order they run; only the two one-byte test rows when
// _VESK_BENCHMARK_CRUD_TEST is present in the environment.
std::vector<CrudRow> crud_rows();

// One of the seven commands crud runs per row: letter 'C', 'U', 'R' or 'D'
// for a timed one, 0 for the untimed ones that fill and empty the files cache.
struct CrudStep {
    char letter;
    std::string command;             // "create", "delete" or "extract"
    std::vector<std::string> args;   // the whole command line
};

// The seven command lines, in the order they run. Each starts with
// "--repo=" and the location text as the user gave it (so that ports,
// secrets and endpoints survive), then --remote-path and --rsh when given.
std::vector<CrudStep> crud_steps(std::string_view location, const std::optional<std::string>& remote_path,
                                 const std::optional<std::string>& rsh, const std::string& dir);

// "C-Z-BIG       123.45 MB/s (10 * 100.00 MB all-zero files: 8.10s)" (no newline).
// A step too quick for the clock to see has no throughput: 0.00.
std::string crud_line(char letter, const CrudRow& row, double seconds);

// What a cpu run measures with. The command uses the defaults; tests shrink
// the input and the repetitions so that every row still runs, in order.
struct CpuOptions {
    size_t input_size = 10000000;
    // 0: each row's own count (100, 5 for the key derivations, 10 for the
    // compressors); else every row repeats this often.
    int repetitions = 0;
};

// The seven sections, one line at a time through `emit` (no newlines).
void benchmark_cpu(const CpuOptions& options, const std::function<void(const std::string& line)>& emit);

// A section's header: the title, a blank and "=" up to 64 characters.
std::string cpu_header(std::string_view title);
// A result line: the label left-aligned in label_width (24, or 12 in the
// compression and msgpack sections), the size text in 10, the seconds with
// three decimals and "s".
std::string cpu_line(std::string_view label, std::string_view size, double seconds, int label_width = 24);

}  // namespace vesk::archiver
