// Compaction of a repository of the older format (vesk/legacyrepository.h),
// run by a commit after its COMMIT: segments whose freeable share is over a
// threshold have their live entries copied to the end of the log, and are
// deleted once a COMMIT after the copies is written.
//
// What a copy keeps: a PUT that the index still points at is written again
// and the index follows it. A DELETE of an id the index holds again hides
// nothing and is dropped; another is written again while it may still hide
// an older PUT (its id is not in the shadow index, a PUT of it lies in an
// older segment, or the segment is newer than the committed index), and
// dropped otherwise. A copy that would start a new segment first writes an
// intermediate COMMIT and deletes the segments emptied so far.
//
// The compactor works on the transaction's log, index and accounts through
// references, not on the repository: it changes the state a put or delete
// changes, and nothing else (configuration, lock, index and hints files).
//
//   LegacyCompactor({.io = io, .index = index, .segments = segments,
//                    .compact = compact, .shadow_index = shadow_index,
//                    .index_transaction_id = [&] { return committed_id(); },
//                    .send_log = [&] { log(); }})
//       .run(0.1);
//
// Thread safety: none; it belongs to the repository's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/legacyindex.h"
#include "vesk/segmentlog.h"

namespace vesk {

class LegacyCompactor {
public:
    // Bytes a COMMIT adds to its segment's freeable estimate.
    static constexpr int64_t COMMIT_SIZE = 9;

    // The state a transaction keeps besides its log, all updated in place.
    struct Target {
        segmentlog::LoggedIO& io;
        NSIndex1& index;
        // Live entries per segment.
        std::map<uint64_t, int64_t>& segments;
        // Freeable bytes per segment: the segments to look at.
        std::map<uint64_t, int64_t>& compact;
        // Per id, the segments that hold PUTs of it superseded since.
        std::map<std::string, std::vector<uint64_t>>& shadow_index;
        // The newest committed index's transaction; asked once, only when
        // there is something to compact.
        std::function<std::optional<uint64_t>()> index_transaction_id;
        // Called once per segment looked at, and at the end.
        std::function<void()> send_log;
    };

    explicit LegacyCompactor(Target target) : t_(std::move(target)) {}

    // Compacts every segment of `compact` whose freeable bytes are more than
    // `threshold` of its size, then writes the final COMMIT (a segment of
    // its own) and deletes the emptied segments. A segment listed but gone
    // is dropped from the accounts with a warning; a reference count that
    // does not reach 0 is warned about (damaged index or hints), and the
    // segment is deleted all the same. Errors of the log propagate; the
    // transaction is then to be rolled back.
    void run(double threshold);

private:
    // Writes a COMMIT (intermediate: appended to the open segment, after a
    // sync) and deletes the segments of to_delete_.
    void complete_xfer(bool intermediate);

    Target t_;
    std::vector<uint64_t> to_delete_;
};

}  // namespace vesk
