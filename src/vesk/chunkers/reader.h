// The common ground of the chunkers: the chunk record, the inputs a chunker
// reads from (a stream object or an operating-system descriptor), the file map
// of data and hole ranges, the low-level file reader that walks such a map, and
// the interface every chunker offers.
//
// Chunks are handed out as a lazy sequence: `next()` returns the next chunk or
// nothing at the end. A data chunk's bytes are a view into the chunker's own
// reused buffer (or into the caller's memory for in-memory input) that stays
// valid until the next call of `next()` on that sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/constants.h"

namespace vesk::chunkers {

// Interface version of the chunkers and the file reader.
inline constexpr std::string_view API_VERSION = "1.2_01";

// One chunk of an input. `allocation` is CH_DATA (bytes read from the input,
// in `data`), CH_ALLOC (zeros that are not carried) or CH_HOLE (a hole that was
// not read). Every consumer treats CH_ALLOC and CH_HOLE alike: `size` zero
// bytes. For CH_DATA, data.size() == size; otherwise data is empty.
struct Chunk {
    std::span<const uint8_t> data;
    size_t size = 0;
    int allocation = CH_DATA;

    std::string_view data_view() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
    bool is_data() const { return allocation == CH_DATA; }
};

// One range of a file map: `size` bytes at `offset`, data to read or a hole to
// pass over without reading.
struct FileRange {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool is_data = true;
    bool operator==(const FileRange&) const = default;
};
// Ranges in ascending offset order; bytes outside every range are skipped.
using FileMap = std::vector<FileRange>;

// A readable stream ("file object"): pipes, standard input, tar members,
// in-memory buffers. Implementations throw OSError on I/O errors.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Reads up to n (> 0) bytes into buf and returns how many. Fewer bytes
    // than asked for do not mean the end; only 0 does.
    virtual size_t read(uint8_t* buf, size_t n) = 0;
    // The name error messages use, when the stream has one.
    virtual std::optional<std::string> name() const { return std::nullopt; }
    // Moves to an absolute offset; false when the stream cannot seek.
    virtual bool seek(uint64_t offset) {
        (void)offset;
        return false;
    }
    // When the rest of the stream is already in memory: all of it as one view
    // (valid as long as the stream's memory), and the stream is then at its
    // end. Lets a chunker cut it without copying.
    virtual std::optional<std::span<const uint8_t>> take_contiguous() { return std::nullopt; }
};

// A stream over memory the caller keeps alive. `max_read` limits what one
// read() returns (to model pipes that deliver little at a time); with the
// default, the memory is also offered as one view.
class MemoryInput : public InputStream {
public:
    explicit MemoryInput(std::span<const uint8_t> data, size_t max_read = SIZE_MAX,
                         std::optional<std::string> name = std::nullopt);
    explicit MemoryInput(std::string_view data, size_t max_read = SIZE_MAX,
                         std::optional<std::string> name = std::nullopt);
    size_t read(uint8_t* buf, size_t n) override;
    std::optional<std::string> name() const override { return name_; }
    bool seek(uint64_t offset) override;
    std::optional<std::span<const uint8_t>> take_contiguous() override;

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    size_t max_read_;
    std::optional<std::string> name_;
};

// A stream over a descriptor the caller owns (it is not closed here): a pipe,
// standard input, a FIFO. Interrupted reads are retried after the pending
// signals were checked.
class FdInput : public InputStream {
public:
    explicit FdInput(int fd, std::optional<std::string> name = std::nullopt) : fd_(fd), name_(std::move(name)) {}
    size_t read(uint8_t* buf, size_t n) override;
    std::optional<std::string> name() const override { return name_; }
    bool seek(uint64_t offset) override;

private:
    int fd_;
    std::optional<std::string> name_;
};

// Whether the platform can seek to the next hole and the next data.
bool has_seek_hole();

// Walks a file map over one input and hands out its contents in pieces.
//
// The input is the descriptor `fh` when it is 0 or more, else the stream `fd`.
// Without a map, and with `sparse` set on a descriptor of a platform that can
// seek to holes, the map is built from the file's data and hole ranges as the
// walk goes (if the file system cannot report them, the whole file is read);
// otherwise the whole input is one data range. Data is read in reads of at
// most `read_size` bytes; holes are never read. Reaching the end of the input
// ends the walk. Pages read from a regular file are dropped from the page
// cache as the walk passes them.
class FileReader {
public:
    // `buffer`, when given, is used (and grown) as the buffer of read(), so a
    // caller can keep one large buffer across inputs.
    FileReader(InputStream* fd, int fh, size_t read_size, bool sparse, std::optional<FileMap> fmap = std::nullopt,
               std::vector<uint8_t>* buffer = nullptr);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The next n bytes (fewer where the current range or the input ends) as
    // one chunk that never crosses into the next range: data (CH_DATA, or
    // CH_ALLOC when every byte read is zero) or a hole (CH_HOLE). After the
    // end of the input: a chunk of size 0. The data view is valid until the
    // next read.
    Chunk read(size_t n);

    // Lower level, for chunkers that read into buffers of their own:
    // the length of the hole at the current position (0 when data or the end
    // comes first) ...
    uint64_t hole_ahead();
    // ... passing over n bytes of it (n <= hole_ahead()) ...
    void skip_hole(uint64_t n);
    // ... and reading up to n data bytes into dst: fewer only where the range
    // or the input ends, or, with `once`, after the first underlying read that
    // delivered something. 0 at a hole or at the end.
    size_t read_data(uint8_t* dst, size_t n, bool once = false);
    // True once the walk has ended.
    bool at_end();

    // Bytes actually read from the input so far.
    uint64_t bytes_read() const { return bytes_read_; }
    // The current offset in the input.
    uint64_t position() const { return pos_; }

private:
    struct Range {
        uint64_t offset = 0;
        uint64_t size = 0;  // UINT64_MAX: up to the end of the input
        bool is_data = true;
        bool to_end = false;  // reaches the end of the input: the walk ends with it
    };
    bool ensure_range();
    bool next_range();
    bool next_sparse_range();
    void move_to(uint64_t offset);
    void sync_position();
    size_t raw_read(uint8_t* dst, size_t n);
    void drop_cache(bool final);
    void moved_to(uint64_t offset);

    InputStream* fd_;
    int fh_;
    size_t read_size_;
    std::optional<FileMap> fmap_;
    size_t map_index_ = 0;
    bool lazy_sparse_ = false;
    bool whole_ = false;
    bool started_ = false;
    std::optional<uint64_t> file_size_;
    bool regular_ = false;

    Range cur_{};
    uint64_t cur_left_ = 0;
    bool have_range_ = false;
    bool eof_ = false;
    uint64_t pos_ = 0;     // logical offset
    uint64_t io_pos_ = 0;  // where the descriptor or stream really is
    uint64_t bytes_read_ = 0;
    uint64_t cache_from_ = 0;  // start of the read stretch not yet dropped from the page cache
    uint64_t read_end_ = 0;    // end of that stretch

    std::vector<uint8_t> own_buffer_;
    std::vector<uint8_t>* buffer_;
};

// A lazy sequence of chunks.
class ChunkSequence {
public:
    virtual ~ChunkSequence() = default;
    // The next chunk, or nothing at the end of the input. I/O errors of the
    // input propagate (OSError).
    virtual std::optional<Chunk> next() = 0;
};

// What every chunker offers. A chunker object is reused for all inputs of its
// user; only the sequence of its latest chunkify() may be advanced (an older
// one throws ProgrammingError), because the sequences share the chunker's
// buffers.
class ChunkerBase {
public:
    virtual ~ChunkerBase() = default;
    // Cuts the stream `fd`, or the descriptor `fh` when it is 0 or more (then
    // fd may be null). The input must stay open while the sequence is used.
    virtual std::unique_ptr<ChunkSequence> chunkify(InputStream* fd, int fh = -1) = 0;

    // Seconds spent cutting, summed over all inputs this chunker has cut.
    double chunking_time = 0.0;
    // Bytes read from all inputs (holes passed over are not read).
    uint64_t bytes_read = 0;

protected:
    // Starts a new input: older sequences become invalid.
    uint64_t begin_input() { return ++generation_; }
    bool is_current(uint64_t generation) const { return generation == generation_; }

private:
    uint64_t generation_ = 0;
};

// Whether every one of the n bytes at p is zero.
bool is_all_zero(const uint8_t* p, size_t n);

}  // namespace vesk::chunkers
