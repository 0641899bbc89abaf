/*
 * Supplies the inputs and the range walk that chunkers read through. FileReader keeps two offsets:
 * pos_, where the walk stands, and io_pos_, where the descriptor or stream really is. ensure_range
 * brings up the next range from the map, from hole seeking or as one endless range; holes then
 * advance pos_ alone, while read_data first calls sync_position to bring the two together. Code
 * that moves the descriptor must record it in io_pos_, or the next read takes bytes from the wrong
 * place.
 */
#include "vesk/chunkers/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"

namespace vesk::chunkers {

namespace {

// Size of a range whose end is not known; such a range is left through eof_, not by counting down.
constexpr uint64_t UNBOUNDED = UINT64_MAX;
// Read pages are dropped from the page cache in stretches of this size, so a
// backup does not push everything else out of the cache.
constexpr uint64_t CACHE_DROP_STEP = 16u << 20;
constexpr uint64_t PAGE = 4096;

}  // namespace

bool is_all_zero(const uint8_t* p, size_t n) {
    if (n == 0) return true;
    // Checking both ends first settles most non-zero blocks without a full scan. The comparison of
    // the block with itself shifted by one byte then proves that neighbours are equal; for n = 1
    // it compares nothing and holds.
    if (p[0] != 0 || p[n - 1] != 0) return false;
    // All bytes equal the first one, which is zero.
    return std::memcmp(p, p + 1, n - 1) == 0;
}

bool has_seek_hole() {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    return true;
#else
    return false;
#endif
}

// ---------------------------------------------------------------- MemoryInput

MemoryInput::MemoryInput(std::span<const uint8_t> data, size_t max_read, std::optional<std::string> name)
    : data_(data), max_read_(max_read == 0 ? 1 : max_read), name_(std::move(name)) {}

MemoryInput::MemoryInput(std::string_view data, size_t max_read, std::optional<std::string> name)
    : MemoryInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), max_read,
                  std::move(name)) {}

size_t MemoryInput::read(uint8_t* buf, size_t n) {
    // pos_ stays within the data, because seek() clamps it, so the subtraction cannot wrap.
    size_t k = std::min({n, max_read_, data_.size() - pos_});
    if (k) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
}

bool MemoryInput::seek(uint64_t offset) {
    pos_ = static_cast<size_t>(std::min<uint64_t>(offset, data_.size()));
    return true;
}

std::optional<std::span<const uint8_t>> MemoryInput::take_contiguous() {
    // A stream with a read limit declines, so that its caller has to go through read() and meets
    // the short reads.
    if (max_read_ != SIZE_MAX) return std::nullopt;
    auto rest = data_.subspan(pos_);
    pos_ = data_.size();
    return rest;
}

// ---------------------------------------------------------------- FdInput

size_t FdInput::read(uint8_t* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno == EINTR) {
            check_signals();
            continue;
        }
        throw_os_error(errno, name_.value_or(""));
    }
}

bool FdInput::seek(uint64_t offset) { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0; }

// ---------------------------------------------------------------- FileReader

FileReader::FileReader(InputStream* fd, int fh, size_t read_size, bool sparse, std::optional<FileMap> fmap,
                       std::vector<uint8_t>* buffer)
    : fd_(fd), fh_(fh), read_size_(read_size), fmap_(std::move(fmap)), buffer_(buffer ? buffer : &own_buffer_) {
    if (fh_ < 0 && fd_ == nullptr) throw ValueError("FileReader: no input given");
    if (read_size_ == 0) throw ValueError("FileReader: read_size must be positive");
    if (fh_ >= 0) {
        struct stat st;
        if (::fstat(fh_, &st) == 0 && S_ISREG(st.st_mode)) {
            regular_ = true;
            file_size_ = static_cast<uint64_t>(st.st_size);
        }
        // Pipes have no position and fail here; their offsets are counted from 0.
        off_t cur = ::lseek(fh_, 0, SEEK_CUR);
        io_pos_ = cur >= 0 ? static_cast<uint64_t>(cur) : 0;
        // Read-ahead pays off for larger files only; for small ones the
        // hint costs more than it saves.
        if (regular_ && file_size_ > (uint64_t{1} << 20)) ::posix_fadvise(fh_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (!fmap_) {
        if (sparse && fh_ >= 0 && regular_ && has_seek_hole())
            lazy_sparse_ = true;
        else
            whole_ = true;
    }
    // The whole input is read from where it stands; maps use absolute offsets.
    pos_ = whole_ ? io_pos_ : 0;
    cache_from_ = read_end_ = io_pos_;
}

FileReader::~FileReader() { drop_cache(true); }

void FileReader::drop_cache(bool final) {
    if (fh_ < 0 || !regular_ || read_end_ <= cache_from_) return;
    if (!final && read_end_ - cache_from_ < CACHE_DROP_STEP) return;
    // The start is rounded down to a page, for example 5000 to 4096, because requests to drop part
    // of a page are ignored.
    uint64_t from = cache_from_ & ~(PAGE - 1);
    ::posix_fadvise(fh_, static_cast<off_t>(from), static_cast<off_t>(read_end_ - from), POSIX_FADV_DONTNEED);
    cache_from_ = read_end_;
}

// The stretch waiting to be dropped must be contiguous, so it is dropped before the offsets jump.
void FileReader::moved_to(uint64_t offset) {
    drop_cache(true);
    io_pos_ = offset;
    cache_from_ = read_end_ = offset;
}

size_t FileReader::raw_read(uint8_t* dst, size_t n) {
    size_t r;
    if (fh_ >= 0) {
        for (;;) {
            ssize_t k = ::read(fh_, dst, n);
            if (k >= 0) {
                r = static_cast<size_t>(k);
                break;
            }
            if (errno == EINTR) {
                check_signals();
                continue;
            }
            throw_os_error(errno, "");
        }
    } else {
        r = fd_->read(dst, n);
        if (r > n) throw ProgrammingError("InputStream::read returned more than asked for");
    }
    // Only the real position moves here; read_data advances pos_ itself.
    io_pos_ += r;
    read_end_ = io_pos_;
    bytes_read_ += r;
    return r;
}

// No seek happens yet, so a range that turns out to be a hole costs no system call.
void FileReader::move_to(uint64_t offset) { pos_ = offset; }

void FileReader::sync_position() {
    if (io_pos_ == pos_) return;
    if (fh_ >= 0) {
        if (::lseek(fh_, static_cast<off_t>(pos_), SEEK_SET) < 0) throw_os_error(errno, "");
        moved_to(pos_);
        return;
    }
    if (fd_->seek(pos_)) {
        io_pos_ = pos_;
        return;
    }
    if (pos_ < io_pos_) throw ValueError("cannot move back in an input that cannot seek");
    // Skip forward by reading and discarding.
    uint8_t scratch[65536];
    // Discarded bytes advance io_pos_ but are left out of bytes_read_. If the input ends first,
    // eof_ tells read_data to give up.
    while (io_pos_ < pos_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, pos_ - io_pos_));
        size_t r = fd_->read(scratch, want);
        if (r == 0) {
            eof_ = true;
            return;
        }
        io_pos_ += r;
    }
}

// Finds the range at pos_. In a file of 12288 bytes with data from 8192 on, the first call gives
// the hole 0 to 8192; the next starts at 8192, finds data there and gives 4096 bytes of it.
bool FileReader::next_sparse_range() {
    if (!file_size_ || pos_ >= *file_size_) return false;
    const uint64_t size = *file_size_;
    off_t d = ::lseek(fh_, static_cast<off_t>(pos_), SEEK_DATA);
    if (d < 0) {
        if (errno == ENXIO) {
            // No data after this point: the rest of the file is a hole.
            cur_ = {pos_, size - pos_, false};
        } else {
            // The file system cannot tell holes from data: read the rest.
            cur_ = {pos_, UNBOUNDED, true};
        }
        return true;
    }
    // The seek really moved the descriptor, so io_pos_ has to follow even though pos_ stays.
    moved_to(static_cast<uint64_t>(d));
    if (static_cast<uint64_t>(d) > pos_) {
        cur_ = {pos_, std::min<uint64_t>(static_cast<uint64_t>(d), size) - pos_, false};
        return true;
    }
    off_t e = ::lseek(fh_, static_cast<off_t>(pos_), SEEK_HOLE);
    if (e < 0 || static_cast<uint64_t>(e) <= pos_) {
        cur_ = {pos_, UNBOUNDED, true};
        return true;
    }
    // The descriptor now stands at the end of the data; sync_position brings it back before the
    // first read.
    moved_to(static_cast<uint64_t>(e));
    cur_ = {pos_, static_cast<uint64_t>(e) - pos_, true};
    return true;
}

bool FileReader::next_range() {
    if (whole_) {
        if (started_) return false;
        started_ = true;
        cur_ = {pos_, UNBOUNDED, true};
        return true;
    }
    if (lazy_sparse_) return next_sparse_range();
    while (map_index_ < fmap_->size()) {
        const FileRange& r = (*fmap_)[map_index_++];
        if (r.size == 0) continue;
        uint64_t size = r.size;
        if (file_size_) {
            // Ranges beyond the end of the input are not visited; a range that
            // extends past it yields only the bytes that exist.
            if (r.offset >= *file_size_) return false;
            size = std::min(size, *file_size_ - r.offset);
        }
        move_to(r.offset);
        // In a file of 100 bytes, a range of 50 at offset 80 is cut to 20 and marked as reaching
        // the end. The sum cannot overflow, since size was limited to what remains after the
        // offset.
        cur_ = {r.offset, size, r.is_data, file_size_ && r.offset + size >= *file_size_};
        return true;
    }
    return false;
}

bool FileReader::ensure_range() {
    while (!eof_) {
        // The current range is kept until it is used up, so calling this repeatedly does not
        // advance the walk.
        if (have_range_ && cur_left_ > 0) return true;
        if (have_range_ && cur_.to_end) {
            eof_ = true;
            break;
        }
        if (!next_range()) {
            eof_ = true;
            break;
        }
        have_range_ = true;
        cur_left_ = cur_.size;
    }
    return false;
}

uint64_t FileReader::hole_ahead() {
    if (!ensure_range() || cur_.is_data) return 0;
    return cur_left_;
}

// Moves the logical offset only. Adjacent hole ranges are not merged, so n is limited to the
// current one.
void FileReader::skip_hole(uint64_t n) {
    if (n == 0) return;
    if (hole_ahead() < n) throw ProgrammingError("FileReader::skip_hole: beyond the hole");
    pos_ += n;
    cur_left_ -= n;
}

bool FileReader::at_end() { return !ensure_range(); }

size_t FileReader::read_data(uint8_t* dst, size_t n, bool once) {
    if (n == 0 || !ensure_range() || !cur_.is_data) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, cur_left_));
    sync_position();
    if (eof_) return 0;
    size_t got = 0;
    while (got < want) {
        size_t r = raw_read(dst + got, std::min(want - got, read_size_));
        if (r == 0) {
            // The input ended before its range did, for example because the file shrank. This ends
            // the whole walk, including later ranges of the map.
            eof_ = true;
            break;
        }
        got += r;
        pos_ += r;
        // Subtracting from UNBOUNDED would turn the marker into an ordinary count.
        if (cur_left_ != UNBOUNDED) cur_left_ -= r;
        if (once) break;
    }
    drop_cache(false);
    return got;
}

Chunk FileReader::read(size_t n) {
    if (n == 0 || !ensure_range()) return Chunk{{}, 0, CH_DATA};
    if (!cur_.is_data) {
        uint64_t k = std::min<uint64_t>(n, cur_left_);
        skip_hole(k);
        return Chunk{{}, static_cast<size_t>(k), CH_HOLE};
    }
    // The buffer grows but does not shrink. Growing may reallocate it, and the read overwrites it,
    // so the view from the previous call is void.
    if (buffer_->size() < n) buffer_->resize(n);
    uint8_t* buf = buffer_->data();
    size_t got = read_data(buf, n);
    if (got == 0) return Chunk{{}, 0, CH_DATA};
    if (is_all_zero(buf, got)) return Chunk{{}, got, CH_ALLOC};
    return Chunk{std::span<const uint8_t>(buf, got), got, CH_DATA};
}

}  // namespace vesk::chunkers
