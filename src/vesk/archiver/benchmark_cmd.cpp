/*
 * Measures speed and prints one line per result. For crud, crud_rows() names the file sets,
 * TestDataDir writes one set to disk, crud_steps() turns it into seven command lines, and
 * do_benchmark_crud() runs these in this process through the Archiver, keeping the seconds by step
 * letter until crud_line() formats them. The steps share archives and the files cache, so they
 * work only in the listed order. For cpu, benchmark_cpu() passes closures to timed() and hands
 * each finished line to a callback. A failing crud step throws, and unwinding removes the input
 * files.
 */
#include "vesk/archiver/benchmark_cmd.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <zlib.h>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/common_options.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/chunkers/factory.h"
#include "vesk/compress.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/crypto/low_level.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/paths.h"
#include "vesk/helpers/random.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/sizes.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/platform/base.h"
#include "vesk/repoobj.h"

namespace vesk::archiver {

namespace {

auto benchmark_cmd_logger = create_logger("vesk.archiver.benchmark");

// printf-style text of one output line.
template <class... T>
std::string printf_text(const char* fmt, T... values) {
    // The first call writes nothing and returns the length without the terminating zero, the
    // second fills the buffer. For a text of 3 characters n is 3, the buffer is 4 bytes because
    // snprintf also stores the zero, and resize() cuts it back to 3.
    int n = std::snprintf(nullptr, 0, fmt, values...);
    // Must come before the cast to size_t below, which would turn a negative result into a huge
    // length.
    if (n < 0) throw ProgrammingError("bad benchmark line format");
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, values...);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A Ctrl-C stops the benchmark between its steps; the commands themselves
// notice it on their own.
void stop_on_ctrl_c() {
    check_signals();
    // An exception rather than an exit, so that the stack unwinds and a live TestDataDir removes
    // its files.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
}

// The input files of one row below PATH. A row holds up to a gigabyte, so the
// directory goes on every way out: a failing or raising command, Ctrl-C.
class TestDataDir {
public:
    // Creates a fresh directory below parent, which must already exist, because mkdtemp makes only
    // the last path component. It overwrites the six X in place, so tmpl has to be a writable
    // string. path_ is set only after success.
    explicit TestDataDir(const std::string& parent) {
        std::string tmpl = path_join(parent, "vesk-test-data-XXXXXX");
        if (!::mkdtemp(tmpl.data())) throw Error(OSError(errno, tmpl).what());
        path_ = std::move(tmpl);
    }
    // Covers the ways out that did not reach a successful remove(). The error_code form reports a
    // failed removal without a filesystem exception, and the failure is only logged, because a
    // destructor that throws while another error unwinds the stack would end the process.
    ~TestDataDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) benchmark_cmd_logger.warning("Could not remove the benchmark data %s: %s", path_, ec.message());
    }
    // The object owns the directory on disk; with a copy, the first one destroyed would delete the
    // files under the other.
    TestDataDir(const TestDataDir&) = delete;
    TestDataDir& operator=(const TestDataDir&) = delete;

    // Removal on the success path, where a failure is an error.
    void remove() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (ec) throw Error("Could not remove the benchmark data " + path_ + ": " + ec.message());
        // An empty path tells the destructor that nothing is left to do. When the removal fails,
        // the throw above skips this line, so the destructor tries once more.
        path_.clear();
    }
    const std::string& path() const { return path_; }

    // Writes the row's files, each durable before any timing starts.
    void fill(const CrudRow& row) {
        // A whole file is held in memory, which is 100 MB for the BIG rows.
        const size_t size = static_cast<size_t>(row.size);
        // One buffer for all: zeros once, or fresh random bytes per file.
        std::string data(size, '\0');
        for (int64_t i = 0; i < row.count; ++i) {
            stop_on_ctrl_c();
            // Refilled for each file, so that random files share no content and cannot be
            // deduplicated against each other. An all-zero row skips this and writes the same
            // buffer again.
            if (row.random) random_bytes(data.data(), size);
            platform::SyncFile f(path_join(path_, "file_" + std::to_string(i)));
            f.write(data);
            f.close();
        }
    }

private:
    // Empty once remove() has succeeded; otherwise the directory this object still has to delete.
    std::string path_;
};

}  // namespace

// The BIG and MEDIUM rows come to 1 GB each (10 * 100 MB and 1000 * 1 MB), the SMALL rows to 100
// MB (10000 * 10 kB). The names end up in the output lines behind the step letter.
std::vector<CrudRow> crud_rows() {
    if (std::getenv("_VESK_BENCHMARK_CRUD_TEST")) return {{"Z-TEST", 1, 1, false}, {"R-TEST", 1, 1, true}};
    return {
        {"Z-BIG", 10, 100000000, false},   {"R-BIG", 10, 100000000, true},
        {"Z-MEDIUM", 1000, 1000000, false}, {"R-MEDIUM", 1000, 1000000, true},
        {"Z-SMALL", 10000, 10000, false},   {"R-SMALL", 10000, 10000, true},
    };
}

std::vector<CrudStep> crud_steps(std::string_view location, const std::optional<std::string>& remote_path,
                                 const std::optional<std::string>& rsh, const std::string& dir) {
    std::vector<std::string> common{"--repo=" + std::string(location)};
    if (remote_path) common.insert(common.end(), {"--remote-path", *remote_path});
    if (rsh) common.insert(common.end(), {"--rsh", *rsh});
    // Copies the common options and appends the command with its arguments, so rest must start
    // with the command name. With the location /r, the first delete becomes "--repo=/r", "delete",
    // "-a", "vesk-benchmark-crud2".
    auto step = [&](char letter, std::vector<std::string> rest) {
        CrudStep s{letter, rest.front(), common};
        s.args.insert(s.args.end(), rest.begin(), rest.end());
        return s;
    };
    // The order carries the measurement. crud1 is stored without the files cache, then the untimed
    // crud2 run fills the cache that the timed crud3 run profits from. crud1 stays until the end:
    // it keeps the chunks referenced while crud2 and crud3 are deleted, gives extract something to
    // read, and leaves the last delete with the chunks themselves to drop.
    return {
        step('C', {"create", "--compression=none", "--files-cache=disabled", "vesk-benchmark-crud1", dir}),
        step(0, {"create", "--compression=none", "vesk-benchmark-crud2", dir}),
        step(0, {"delete", "-a", "vesk-benchmark-crud2"}),
        step('U', {"create", "--compression=none", "vesk-benchmark-crud3", dir}),
        step(0, {"delete", "-a", "vesk-benchmark-crud3"}),
        step('R', {"extract", "vesk-benchmark-crud1", "--dry-run"}),
        step('D', {"delete", "-a", "vesk-benchmark-crud1"}),
    };
}

std::string crud_line(char letter, const CrudRow& row, double seconds) {
    // Megabytes are powers of ten. Z-BIG gives 10 * 100000000 / 1e6 = 1000 MB, so 8 seconds print
    // as 125.00 MB/s. Both factors are converted first, so the product cannot overflow an integer.
    const double mb = static_cast<double>(row.count) * static_cast<double>(row.size) / 1e6;
    const double throughput = seconds > 0 ? mb / seconds : 0.0;
    // A string_view need not end in a zero byte, but %s needs one.
    const std::string name(row.name);
    // The count is cast because %d expects an int, and passing an int64_t through the variable
    // arguments would be undefined. The text from format_file_size() is a temporary that lives
    // until the call returns.
    return printf_text("%c-%-10s %9.2f MB/s (%d * %s %s files: %.2fs)", letter, name.c_str(), throughput,
                       static_cast<int>(row.count), format_file_size(static_cast<double>(row.size)).c_str(),
                       row.random ? "random" : "all-zero", seconds);
}

void build_parser_benchmark_crud(ArgumentParser& p) {
    p.description = "Benchmark Create, Read, Update, Delete for archives.";
    p.epilog = R"(This command benchmarks vesk CRUD (create, read, update, delete) operations.

It creates input data below the given PATH and backups this data into the given REPO.
The REPO must already exist (it could be a fresh empty repo or an existing repo, the
command will create / read / update / delete some archives named vesk-benchmark-crud\*
there.

Make sure you have free space there, you'll need about 1GB each (+ overhead).

If your repository is encrypted and vesk needs a passphrase to unlock the key, use::

    VESK_PASSPHRASE=mysecret vesk --repo REPO benchmark crud PATH

Measurements are done with different input file sizes and counts.
The file contents are very artificial (either all zero or all random),
thus the measurement results do not necessarily reflect performance with real data.
Also, due to the kind of content used, no compression is used in these benchmarks.

C- == vesk create (1st archive creation, no compression, do not use files cache)
      C-Z- == all-zero files. full dedup, this is primarily measuring reader/chunker/hasher.
      C-R- == random files. no dedup, measuring throughput through all processing stages.

R- == vesk extract (extract archive, dry-run, do everything, but do not write files to disk)
      R-Z- == all zero files. Measuring heavily duplicated files.
      R-R- == random files. No duplication here, measuring throughput through all processing
      stages, except writing to disk.

U- == vesk create (2nd archive creation of unchanged input files, measure files cache speed)
      The throughput value is kind of virtual here, it does not actually read the file.
      U-Z- == needs to check the 2 all-zero chunks' existence in the repo.
      U-R- == needs to check existence of a lot of different chunks in the repo.

D- == vesk delete archive (delete last remaining archive, measure deletion)
      D-Z- == few chunks to delete.
      D-R- == many chunks to delete.

Please note that there might be quite some variance in these measurements.
Try multiple measurements and having a otherwise idle machine (and network, if you use it).
)";
    p.add_argument("path").metavar("PATH").help("path where to create benchmark input data");
}

namespace {

struct BenchmarkCrudOptions {
    std::string path;
    static BenchmarkCrudOptions from(const Args& args) { return {args.get_str("path")}; }
};

}  // namespace

// Reads the options just as the command does and drops the result, so the only outcome that
// matters is an exception from the reading.
void check_options_benchmark_crud(const Args& args) { (void)BenchmarkCrudOptions::from(args); }

void do_benchmark_crud(Archiver& archiver, Args& args) {
    const BenchmarkCrudOptions o = BenchmarkCrudOptions::from(args);
    // The nested command lines are built from these values, so that every step addresses the same
    // repository in the same way as the outer command.
    const CommonArgs common = CommonArgs::from(args);
    // Checked before a gigabyte of input is written for nothing.
    if (!common.location.valid) throw Error(std::string(MISSING_REPOSITORY));
    const std::string& parent = o.path;

    for (const CrudRow& row : crud_rows()) {
        std::map<char, double> seconds;
        {
            // Lives in a block of its own for each row, so the data of one row is gone before the
            // next row writes its own and the disk holds one set at a time.
            TestDataDir dir(parent);
            dir.fill(row);
            for (const CrudStep& step : crud_steps(common.location.raw, common.remote_path, common.rsh, dir.path())) {
                stop_on_ctrl_c();
                // Done before every step, so that the exit code read after it belongs to this step
                // alone.
                init_ec_warnings();
                // The measured time includes parsing the command line as well as running it, but
                // not the handling of the exit code.
                const double t0 = current_clock().monotonic();
                Args nested = archiver.parse_args(step.args);
                archiver.run_command(nested);
                const double elapsed = current_clock().monotonic() - t0;
                // Takes the code and clears it for the next step. Any code other than 0 stops the
                // benchmark, warnings included, since a step that did not run cleanly gives no
                // usable time.
                if (int ec = get_reset_ec(); ec != 0)
                    throw Error(printf_text("benchmark crud: the %s command of row %s ended with exit code %d.",
                                            step.command.c_str(), std::string(row.name).c_str(), ec));
                // The three steps with letter 0 only prepare or tidy up, so their times are
                // dropped.
                if (step.letter) seconds[step.letter] = elapsed;
            }
            dir.remove();
        }
        std::string out;
        // Printed as C, R, U, D although the steps ran as C, U, R, D, which is why the times are
        // kept by letter. All four letters have been filled by then; a missing one would be
        // inserted as 0 seconds.
        for (char letter : {'C', 'R', 'U', 'D'}) out += crud_line(letter, row, seconds[letter]) + "\n";
        write_stdout(out);
    }
}

void build_parser_benchmark_cpu(ArgumentParser& p) {
    p.description = "Benchmark CPU-bound operations.";
    p.epilog = R"(This command benchmarks misc. CPU-bound vesk operations.

It creates input data in memory, runs the operation and then displays throughput.
To reduce outside influence on the timings, please make sure to run this with:

- an otherwise as idle as possible machine
- enough free memory so there will be no slow down due to paging activity
)";
}

std::string cpu_header(std::string_view title) {
    std::string line(title);
    line += ' ';
    // "Chunkers" and its blank make 9 characters, so 55 "=" follow. The test keeps the unsigned
    // subtraction from wrapping for long titles; one of 63 characters or more gets no "=".
    if (line.size() < 64) line.append(64 - line.size(), '=');
    return line;
}

// The width is passed through the "*" in the format and must be an int. A longer label is not cut
// but pushes the other columns right; "buzhash64,19,23,21,4095" has 23 characters and just fits
// into 24.
std::string cpu_line(std::string_view label, std::string_view size, double seconds, int label_width) {
    const std::string l(label), sz(size);
    return printf_text("%-*s %-10s %.3fs", label_width, l.c_str(), sz.c_str(), seconds);
}

namespace {

// Keeps results alive, so that the compiler cannot drop a measured call.
volatile uint64_t sink;

// Seconds of n calls of op, the clock read only around the whole loop.
template <class Op>
double timed(int n, Op&& op) {
    // What the caller prepares outside op is not measured, so rows build their reusable objects
    // before the call and keep only the work itself in the closure.
    const double t0 = current_clock().monotonic();
    for (int i = 0; i < n; ++i) op();
    return current_clock().monotonic() - t0;
}

// Fixed inputs of the key derivations: only their cost matters here.
constexpr std::string_view KDF_PASSPHRASE = "benchmark-pw";                        // 12 characters
constexpr std::string_view PBKDF2_SALT = "vesk-benchmark-cpu-pbkdf2-salt32";        // 32 bytes
constexpr std::string_view ARGON2_SALT = "SSSSSSSSSSSSSSSS";                        // 16 bytes

}  // namespace

// The size column is fixed text that matches the default options: 100 rounds of 10000000 bytes are
// 1GB, 10 rounds are 0.1GB. Other options change the work but not these texts.
void benchmark_cpu(const CpuOptions& options, const std::function<void(const std::string& line)>& emit) {
    namespace ll = low_level;
    const auto reps = [&](int own) { return options.repetitions > 0 ? options.repetitions : own; };
    // One random buffer feeds the chunker, hash, cipher and compressor rows, so the compressors
    // work on data that does not shrink.
    const std::string data = random_bytes(options.input_size);
    // The sizes follow the ciphers: 32 bytes for a 256-bit key, 16 for the AES counter block, 12
    // for the nonce of OCB and ChaCha20-Poly1305.
    const std::string key = random_bytes(32), iv = random_bytes(16), nonce = random_bytes(12);
    auto line = [&](std::string_view label, std::string_view size, double seconds, int width = 24) {
        emit(cpu_line(label, size, seconds, width));
    };

    emit(cpu_header("Chunkers"));
    const std::vector<std::pair<std::string_view, chunkers::ChunkerParams>> chunker_rows{
        {"buzhash,19,23,21,4095", chunkers::ChunkerParams::buzhash(19, 23, 21, 4095)},
        {"buzhash64,19,23,21,4095", chunkers::ChunkerParams::buzhash64(19, 23, 21, 4095)},
        {"fixed,1048576", chunkers::ChunkerParams::fixed(1048576)},
    };
    for (const auto& [label, params] : chunker_rows) {
        // Built once outside the timing, while the input is made anew in each round because the
        // previous round has read it to its end. Chunks are pulled until next() gives none, and
        // their number goes to sink.
        auto chunker = chunkers::get_chunker(params);
        line(label, "1GB", timed(reps(100), [&] {
                 chunkers::MemoryInput input{std::string_view(data)};
                 auto chunks = chunker->chunkify(&input);
                 uint64_t n = 0;
                 while (chunks->next()) ++n;
                 sink = n;
             }));
    }

    emit(cpu_header("Non-cryptographic checksums / hashes"));
    line("xxh64", "1GB", timed(reps(100), [&] { sink = xxh64(data); }));
    line("crc32 (zlib)", "1GB", timed(reps(100), [&] {
             // zlib takes the length as a uInt, so with the usual 32-bit type input_size has to
             // stay below 4 GiB.
             sink = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
         }));

    emit(cpu_header("Cryptographic hashes / MACs"));
    // Shared by both rows, as each digest is 32 bytes long. Storing one byte in sink is enough to
    // keep the result in use.
    uint8_t digest[32];
    line("hmac-sha256", "1GB", timed(reps(100), [&] {
             ll::hmac_sha256(key, data, digest);
             sink = digest[0];
         }));
    line("blake2b-256", "1GB", timed(reps(100), [&] {
             ll::blake2b_256(key, data, digest);
             sink = digest[0];
         }));

    emit(cpu_header("Encryption"));
    // One output buffer for all suites (the largest overhead is 1 + 32 + 8):
    // the measurement is the cipher, not the allocation of its output.
    std::string envelope(data.size() + 64, '\0');
    // Points into envelope, which therefore must not be resized while the suites write. The
    // overhead of at most 41 bytes fits into the 64 added.
    auto* out = reinterpret_cast<uint8_t*>(envelope.data());
    // Four times 32 bytes give the 128-byte MAC key of the blake2b suite.
    const std::string mac_key128 = key + key + key + key;
    line("aes-256-ctr-hmac-sha256", "1GB", timed(reps(100), [&] {
             // Every round builds its suite from the same key and iv, so each round repeats
             // identical work, with the set-up of the suite inside the measured time. The output
             // is overwritten and not used further.
             auto suite = ll::AES256_CTR_HMAC_SHA256::with_block(key, key, iv, 1, 1);
             sink = suite.encrypt_into(data, "X", {}, out);
         }));
    line("aes-256-ctr-blake2b", "1GB", timed(reps(100), [&] {
             auto suite = ll::AES256_CTR_BLAKE2b::with_block(mac_key128, key, iv, 1, 1);
             sink = suite.encrypt_into(data, "X", {}, out);
         }));
    line("aes-256-ocb", "1GB", timed(reps(100), [&] {
             ll::AES256_OCB suite(key, std::string_view(nonce), 1, 1);
             sink = suite.encrypt_into(data, "X", {}, out);
         }));
    line("chacha20-poly1305", "1GB", timed(reps(100), [&] {
             ll::CHACHA20_POLY1305 suite(key, std::string_view(nonce), 1, 1);
             sink = suite.encrypt_into(data, "X", {}, out);
         }));

    emit(cpu_header("KDFs (slow is GOOD, use argon2!)"));
    // With weakened derivations both rows drop to minimal costs, and their times say nothing about
    // real settings. Argon2 needs at least 8 memory blocks per lane, hence 8 with a parallelism of
    // 1.
    const bool weak = kdf_weakened();
    // The size column of the two derivation rows is the number of derivations, not an amount of
    // data.
    line("pbkdf2", "5", timed(reps(5), [&] {
             sink = pbkdf2(KDF_PASSPHRASE, PBKDF2_SALT, weak ? 1 : PBKDF2_ITERATIONS, 32).view().size();
         }));
    line("argon2", "5", timed(reps(5), [&] {
             sink = argon2(KDF_PASSPHRASE, 64, ARGON2_SALT, weak ? 1 : ARGON2_TIME_COST,
                           weak ? 8 : ARGON2_MEMORY_COST, weak ? 1 : ARGON2_PARALLELISM, ARGON2_TYPE)
                        .view()
                        .size();
         }));

    emit(cpu_header("Compression"));
    // Declared outside the loops, so that its storage can be reused from call to call.
    std::string compressed;
    for (std::string_view spec : {"lz4", "zstd,1", "zstd,3", "zstd,5", "zstd,10", "zstd,16", "zstd,22", "zlib,0",
                                  "zlib,6", "zlib,9", "lzma,0", "lzma,6", "lzma,9"}) {
        // Made before the timing starts. Each round then gets a fresh meta, so nothing noted there
        // carries over.
        CompressorPtr compressor = CompressionSpec(spec).compressor();
        line(spec, "0.1GB", timed(reps(10), [&] {
                 ObjectMeta meta;
                 sink = compressor->compress(meta, data, compressed).size();
             }), 12);
    }

    emit(cpu_header("msgpack"));
    Item item;
    item.path = "foo/bar/baz";
    item.mode = 660;
    item.mtime = 1234567;
    msgpack::Packer packer;
    // Each round packs 1000 items, so 100 rounds make the 100k of the size column.
    line("msgpack", "100k Items", timed(reps(100), [&] {
             // Without this the buffer would keep growing, and later rounds would append to the
             // earlier ones.
             packer.clear();
             // The header announces the number of elements, so it must equal the count of the loop
             // that follows.
             packer.pack_array_header(1000);
             for (int i = 0; i < 1000; ++i) item.pack(packer);
             sink = packer.size();
         }), 12);
}

void do_benchmark_cpu(Archiver&, Args&) {
    // Each line is written as soon as its row is done, so the user sees progress during a long
    // run.
    benchmark_cpu({}, [](const std::string& line) { write_stdout(line + "\n"); });
}

}  // namespace vesk::archiver
