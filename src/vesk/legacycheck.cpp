/*
 * Checks a segment-based repository by reading its segments in order and, in a full check,
 * rebuilding the index from them through the target's replay. run() first settles which
 * transaction to check against, then walks the segments up to it, and finally either compares the
 * rebuilt index with the committed one or, when repairing, writes the rebuilt one. A partial check
 * is bounded by time, leaves the index alone and keeps its progress in the repository config.
 * Problems go through one report callback, which logs them and marks the run as failed.
 */
#include "vesk/legacycheck.h"

#include <memory>

#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/logger.h"

namespace vesk {

namespace sl = segmentlog;

// The repository's logger: its messages are the repository's.
static auto legacycheck_logger = create_logger("vesk.legacyrepository");

// A max_duration above 0 selects a partial check. The result is true when nothing was reported or
// when repair was on, except that a repository without any usable transaction id gives false in
// both modes.
bool LegacyChecker::run(bool repair, double max_duration) {
    sl::LoggedIO& io = t_.io();
    bool error_found = false;
    Report report = [&](const std::string& msg) {
        error_found = true;
        legacycheck_logger.error("%s", msg);
    };
    legacycheck_logger.info("Starting repository check");

    std::optional<uint64_t> transaction_id;
    std::unique_ptr<NSIndex1> current_index;
    try {
        transaction_id = t_.transaction_id();
        // Without a transaction there is no committed index to compare with.
        if (transaction_id) current_index = std::make_unique<NSIndex1>(t_.open_index(*transaction_id));
    } catch (const SignalException&) {
        // Signals and keyboard interrupts are passed on first; the general handler below would
        // otherwise take them for a missing index.
        throw;
    } catch (const KeyboardInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        legacycheck_logger.debug("check: no committed index (%s)", std::string(e.what()));
        // Also replaces an id that was found before opening its index failed, so the choice now
        // rests on the segments.
        transaction_id = io.get_segments_transaction_id();
        current_index.reset();
    }
    // Falls back step by step: the id of the index, then the newest segment, then giving up.
    if (!transaction_id) transaction_id = t_.index_transaction_id();
    if (!transaction_id) transaction_id = io.get_latest_segment();
    if (!transaction_id) {
        report("This repository contains no valid data.");
        return false;
    }
    if (repair) io.cleanup(transaction_id);
    // Read again after the cleanup. If it is empty, no committed transaction was found in the
    // segments, and a repair adds a commit further down.
    const std::optional<uint64_t> segments_transaction_id = io.get_segments_transaction_id();
    // Ends the transaction on every way out, exceptions included. The normal path also calls
    // end_transaction itself near the end, so the target must accept a second call.
    struct EndTxn {
        Target& t;
        ~EndTxn() { t.end_transaction(); }
    } end_txn{t_};
    t_.begin_empty_transaction();
    const uint64_t segment_count = io.count_segment_files();
    const bool partial = max_duration > 0;
    int64_t last_segment_checked = -1;
    IniFile& config = t_.config();
    if (partial) {
        // Without a stored value, -1 makes the check start at segment 0; a stored 41 makes it
        // resume at 42.
        last_segment_checked = config.get_int("repository", "last_segment_checked").value_or(-1);
        legacycheck_logger.info("Skipping to segments >= %d", last_segment_checked + 1);
    } else {
        config.remove_option("repository", "last_segment_checked");
        t_.save_config();
    }
    const double t_start = current_clock().monotonic();
    ProgressIndicatorPercent pi(static_cast<int64_t>(segment_count), 0.1, 0, "Checking segments %3.1f%%",
                                "repository.check");
    bool stopped = false;
    std::optional<uint64_t> last_segment;
    sl::SegmentFiles files = io.segment_iterator();
    while (auto f = files.next()) {
        const uint64_t segment = f->first;
        pi.show();
        t_.send_log();
        check_signals();
        // The first test keeps -1 from being cast to a huge unsigned number, which would skip
        // every segment.
        if (last_segment_checked >= 0 && segment <= static_cast<uint64_t>(last_segment_checked)) continue;
        // Segments after the chosen transaction are not part of the state being checked.
        if (segment > *transaction_id) continue;
        last_segment = segment;
        std::vector<sl::ListedEntry> entries;
        try {
            entries = io.list_entries(segment, true);
        } catch (const IntegrityError& e) {
            report(e.get_message());
            // Without repair, a damaged segment is replayed as empty and the walk goes on. With
            // repair it is listed again after recovery, and a second IntegrityError ends the run.
            entries.clear();
            if (repair) {
                io.recover_segment(segment, f->second);
                entries = io.list_entries(segment, true);
            }
        }
        // A partial check may begin in the middle and stop early, so replaying its segments could
        // not give a complete index.
        if (!partial) t_.replay(segment, entries, report);
        // The time is tested after a segment is done, so each run that finds one to check gets at
        // least one further, however short the limit.
        if (partial && current_clock().monotonic() > t_start + max_duration) {
            legacycheck_logger.info("Finished partial segment check, last segment checked is %d", segment);
            config.set("repository", "last_segment_checked", std::to_string(segment));
            t_.save_config();
            stopped = true;
            break;
        }
    }
    if (!stopped) {
        legacycheck_logger.info("Finished segment check at segment %d",
                                last_segment ? FmtArg(*last_segment) : FmtArg(*transaction_id));
        // The walk reached the end, so the next partial check starts from the first segment again.
        config.remove_option("repository", "last_segment_checked");
        t_.save_config();
    }
    pi.finish();
    t_.send_log();
    if (repair && !segments_transaction_id) {
        report("Adding commit tag to segment " + std::to_string(*transaction_id));
        // The commit goes into a new segment after the checked transaction: for transaction 7 it
        // is written to segment 8.
        io.set_segment(*transaction_id + 1);
        io.write_commit();
    }
    if (!partial) {
        legacycheck_logger.info("Starting repository index check");
        // current_index is empty when no committed index could be opened; the comparison is then
        // skipped.
        if (current_index && !repair) compare_indexes(*current_index, report);
        if (repair) t_.write_index();
    }
    t_.end_transaction();
    const char* kind = partial ? "partial" : "full";
    if (error_found) {
        if (repair)
            legacycheck_logger.info("Finished %s repository check, errors found and repaired.", kind);
        else
            legacycheck_logger.error("Finished %s repository check, errors found.", kind);
    } else {
        legacycheck_logger.info("Finished %s repository check, no problems found.", kind);
    }
    return !error_found || repair;
}

// Equal counts do not prove equal contents, so the entries are compared in either case. With a, b,
// c rebuilt and a, b, d committed, both counts are 3; the first loop reports c and the second
// reports d.
void LegacyChecker::compare_indexes(const NSIndex1& committed_index, const Report& report) {
    NSIndex1& rebuilt_index = t_.index();
    if (committed_index.count() != rebuilt_index.count()) {
        report("Index object count mismatch.");
        report("committed index: " + std::to_string(committed_index.count()) + " objects");
        report("rebuilt index:   " + std::to_string(rebuilt_index.count()) + " objects");
    } else {
        legacycheck_logger.info("Index object count match.");
    }
    auto line = [](const std::string& key, const std::string& rebuilt, const std::string& committed) {
        return percent_format("ID: %-64s rebuilt index: %-16s committed index: %-16s",
                              {FmtArg(bin_to_hex(key)), FmtArg(rebuilt), FmtArg(committed)});
    };
    NSIndex1::Items rebuilt = rebuilt_index.iteritems();
    while (auto item = rebuilt.next()) {
        std::optional<NSIndex1Entry> committed = committed_index.get(item->first);
        if (!committed || !(*committed == item->second))
            report(line(item->first, item->second.repr(), committed ? committed->repr() : "<not found>"));
    }
    t_.send_log();
    NSIndex1::Items committed_items = committed_index.iteritems();
    // Looks only for keys the rebuilt index lacks. Keys with differing values were already
    // reported by the first loop and would otherwise appear twice.
    while (auto item = committed_items.next())
        if (!rebuilt_index.contains(item->first)) report(line(item->first, "<not found>", item->second.repr()));
    t_.send_log();
}

}  // namespace vesk
