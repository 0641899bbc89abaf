/*
 * Moves the surviving entries of mostly dead segments to the end of the log, keeping the index and
 * the per-segment accounts in step with each write. run() walks a snapshot of the compact map,
 * copies what must survive out of each chosen segment and queues that segment in to_delete_.
 * complete_xfer() writes a COMMIT and only then deletes the queued segments; it runs when a copy
 * finds the open segment full, and once more at the end even if nothing was queued.
 */
#include "vesk/legacycompact.h"

#include <algorithm>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace sl = segmentlog;

// The repository's logger: its messages are the repository's.
static auto legacycompact_logger = create_logger("vesk.legacyrepository");

void LegacyCompactor::run(double threshold) {
    if (t_.compact.empty()) {
        legacycompact_logger.debug("Nothing to do: compact empty");
        return;
    }
    // Asked before the first copy, so one fixed value decides for the whole walk which DELETEs the
    // committed index already reflects.
    const std::optional<uint64_t> index_transaction_id = t_.index_transaction_id();
    legacycompact_logger.debug("Compaction started (threshold is %i%%).", static_cast<int64_t>(threshold * 100));
    ProgressIndicatorPercent pi(static_cast<int64_t>(t_.compact.size()), 1, 0, "Compacting segments %3.0f%%",
                                "repository.compact_segments");
    // A snapshot: the segments that receive the copies join compact as the
    // walk goes on, and must not be compacted into themselves.
    std::vector<std::pair<uint64_t, int64_t>> work(t_.compact.begin(), t_.compact.end());
    for (const auto& [segment, freeable_listed] : work) {
        // Lives for one iteration, so progress and log output also advance on each continue below.
        // Destructors are noexcept by default, so an exception escaping this one would end the
        // process.
        struct Step {
            ProgressIndicatorPercent& pi;
            const std::function<void()>& send_log;
            ~Step() {
                try {
                    pi.show();
                    if (send_log) send_log();
                } catch (...) {
                    // A destructor: progress and log lines are best effort.
                }
            }
        } step{pi, t_.send_log};
        check_signals();
        if (!t_.io.segment_exists(segment)) {
            legacycompact_logger.warning("Segment %d not found, but listed in compaction data", segment);
            t_.compact.erase(segment);
            t_.segments.erase(segment);
            continue;
        }
        // Read afresh, since DELETE copies and COMMITs written earlier in the walk can raise a
        // segment's figure; the snapshot's number serves only if the entry has gone.
        const uint64_t segment_size = t_.io.segment_size(segment);
        auto cit = t_.compact.find(segment);
        const int64_t freeable = cit == t_.compact.end() ? freeable_listed : cit->second;
        const double ratio = segment_size ? static_cast<double>(freeable) / static_cast<double>(segment_size) : 0.0;
        // The share must exceed the threshold: at 0.1, a segment of 1000 bytes stays with 100
        // freeable and is compacted with 101.
        if (!(ratio > threshold)) {
            legacycompact_logger.debug("Not compacting segment %d (maybe freeable: %2.2f%% [%d bytes])", segment,
                                       ratio * 100, freeable);
            continue;
        }
        legacycompact_logger.debug("Compacting segment %d with usage count %d (maybe freeable: %2.2f%% [%d bytes])",
                                   segment, t_.segments[segment], ratio * 100, freeable);
        // The entries are listed (and verified) first, as writing the copies
        // reuses the log's read buffer; each live value is read again when it
        // is copied, so memory holds one object, not a segment.
        std::vector<sl::ListedEntry> entries = t_.io.list_entries(segment, true);
        for (sl::ListedEntry& e : entries) {
            if (e.tag == sl::TAG_COMMIT) continue;
            if (e.tag == sl::TAG_PUT2 || e.tag == sl::TAG_PUT) {
                std::optional<NSIndex1Entry> in_index = t_.index.get(e.key);
                // Both must match, as one segment can hold several PUTs of an id: with the index
                // at segment 5, offset 300, a PUT at offset 8 of segment 5 is superseded.
                bool current = in_index && in_index->segment == segment && in_index->offset == e.offset;
                if (current) {
                    const std::string value = t_.io.read(segment, e.offset, e.key, true).value_or(std::string());
                    std::pair<uint64_t, uint64_t> place;
                    try {
                        place = t_.io.write_put(e.key, value, true);
                    } catch (const sl::SegmentFull&) {
                        // The segment being walked joins to_delete_ only after its last entry, so
                        // this deletes fully copied segments and not the one still being read. The
                        // retry omits the flag and may start a new segment.
                        complete_xfer(true);
                        place = t_.io.write_put(e.key, value);
                    }
                    t_.index.set(
                        e.key, NSIndex1Entry{static_cast<uint32_t>(place.first), static_cast<uint32_t>(place.second)});
                    t_.segments[place.first] += 1;
                    t_.segments[segment] -= 1;
                } else {
                    // This PUT goes away with its segment, so one mention is removed per PUT: [4,
                    // 4, 7] becomes [4, 7]. An emptied list stays in the map, because the DELETE
                    // branch treats it as "no PUT left to hide", but an absent id as unknown.
                    auto sit = t_.shadow_index.find(e.key);
                    if (sit != t_.shadow_index.end()) {
                        auto& segs = sit->second;
                        auto pos = std::find(segs.begin(), segs.end(), segment);
                        if (pos != segs.end()) segs.erase(pos);
                    }
                }
            } else if (e.tag == sl::TAG_DELETE) {
                if (t_.index.contains(e.key)) continue;  // put again later: this DELETE hides nothing
                auto sit = t_.shadow_index.find(e.key);
                const bool key_not_in_shadow_index = sit == t_.shadow_index.end();
                // For a DELETE in segment 5, a shadow list of [3] forces a copy, while [6] does
                // not.
                bool shadowed_put_exists = false;
                if (!key_not_in_shadow_index)
                    for (uint64_t s : sit->second) shadowed_put_exists = shadowed_put_exists || s < segment;
                // With the committed index at 10, a DELETE in segment 12 is kept, because a replay
                // from that index still has to see it.
                const bool delete_is_not_stable = !index_transaction_id || segment > *index_transaction_id;
                if (key_not_in_shadow_index || shadowed_put_exists || delete_is_not_stable) {
                    std::pair<uint64_t, uint64_t> place;
                    try {
                        place = t_.io.write_delete(e.key, true);
                    } catch (const sl::SegmentFull&) {
                        complete_xfer(true);
                        place = t_.io.write_delete(e.key);
                    }
                    // Here the second value is a byte count, not an offset as with write_put(),
                    // and all of it counts as freeable.
                    t_.compact[place.first] += static_cast<int64_t>(place.second);
                    t_.segments.try_emplace(place.first, 0);
                } else {
                    std::string shadow_text = "[";
                    for (size_t i = 0; i < sit->second.size(); ++i)
                        shadow_text += (i ? ", " : "") + std::to_string(sit->second[i]);
                    shadow_text += "]";
                    legacycompact_logger.debug(
                        "Dropping DEL for id %s - seg %d, iti %r, knisi %r, spe %r, dins %r, si %r", bin_to_hex(e.key),
                        segment, index_transaction_id ? FmtArg(*index_transaction_id) : FmtArg(nullptr),
                        key_not_in_shadow_index, shadowed_put_exists, delete_is_not_stable, shadow_text);
                    if (sit->second.empty()) t_.shadow_index.erase(sit);
                }
            }
        }
        if (int64_t count = t_.segments[segment]; count != 0)
            legacycompact_logger.warning(
                "Corrupted segment reference count %d (expected 0) for segment %d - corrupted index or hints", count,
                segment);
        // Only queued, as its copies are not yet covered by a COMMIT.
        to_delete_.push_back(segment);
    }
    pi.finish();
    if (t_.send_log) t_.send_log();
    complete_xfer(false);
    t_.io.clear_empty_dirs();
    legacycompact_logger.debug("Compaction completed.");
}

// The COMMIT must come first: if segments were deleted before it, a crash in between could lose
// the only committed copy of the moved objects.
void LegacyCompactor::complete_xfer(bool intermediate) {
    uint64_t segment = t_.io.write_commit(intermediate);
    t_.segments.try_emplace(segment, 0);
    t_.compact[segment] += COMMIT_SIZE;
    legacycompact_logger.debug("complete_xfer: Wrote %scommit at segment %d", intermediate ? "intermediate " : "",
                               segment);
    for (uint64_t s : to_delete_) {
        legacycompact_logger.debug("complete_xfer: Deleting unused segment %d", s);
        auto it = t_.segments.find(s);
        int64_t count = it == t_.segments.end() ? 0 : it->second;
        if (it != t_.segments.end()) t_.segments.erase(it);
        if (count != 0)
            legacycompact_logger.warning(
                "Corrupted segment reference count %d (expected 0) for segment %d - corrupted index or hints", count,
                s);
        t_.io.delete_segment(s);
        t_.compact.erase(s);
    }
    to_delete_.clear();
}

}  // namespace vesk
