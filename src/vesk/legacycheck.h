// The consistency check of a repository of the older format
// (vesk/legacyrepository.h). A full check reads and verifies every segment
// up to the committed transaction, replays them into a new index and
// compares that with the committed index; each fault is logged as an error.
// With repair, the segments after the transaction are removed first, a
// damaged segment is rewritten with the entries that verify, a log without
// any commit gets one, and the rebuilt index, hints and integrity files
// replace the committed ones. A partial check (max_duration > 0) only
// verifies segments, for about that many seconds, and resumes after the
// segment it reached (the configuration's last_segment_checked).
//
// The checker works on the repository through Target: the few steps of a
// transaction it shares with replay. The repository keeps its state
// private, and this file holds no more than the check's own walk.
//
//   LegacyChecker checker(target);
//   bool ok = checker.run(/*repair=*/false, /*max_duration=*/0);
//
// Thread safety: none; it belongs to the repository's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesk/helpers/ini.h"
#include "vesk/legacyindex.h"
#include "vesk/segmentlog.h"

namespace vesk {

class LegacyChecker {
public:
    using Report = std::function<void(const std::string&)>;

    // What the check needs of the repository; the repository checks its own
    // preconditions (open, no transaction, the exclusive lock) before a run.
    class Target {
    public:
        virtual segmentlog::LoggedIO& io() = 0;
        // The configuration, and writing it back (last_segment_checked).
        virtual IniFile& config() = 0;
        virtual void save_config() = 0;
        // The committed transaction, after bringing the index up to date with
        // the log (which may replay segments, and throws what that throws).
        virtual std::optional<uint64_t> transaction_id() = 0;
        // The newest N of a non-empty index.N, without any replay.
        virtual std::optional<uint64_t> index_transaction_id() = 0;
        // The committed index of a transaction, read and verified.
        virtual NSIndex1 open_index(uint64_t transaction_id) = 0;
        // Starts a transaction on an empty index and empty accounts, which
        // the replay fills; end_transaction() drops it without a commit.
        virtual void begin_empty_transaction() = 0;
        virtual void end_transaction() = 0;
        // The transaction's index.
        virtual NSIndex1& index() = 0;
        // Adds one segment's entries to the transaction's index and accounts,
        // as replay does; an unknown tag goes to `report`.
        virtual void replay(uint64_t segment, const std::vector<segmentlog::ListedEntry>& entries,
                            const Report& report) = 0;
        // Writes the transaction's index, hints and integrity files as of the
        // newest committed segment; ends the transaction's index.
        virtual void write_index() = 0;
        // Called during the walk, once per segment.
        virtual void send_log() = 0;

    protected:
        ~Target() = default;
    };

    explicit LegacyChecker(Target& target) : t_(target) {}

    // True when no fault was found, or when repair was asked (the faults
    // found are then mended). Without any segment or index: "This repository
    // contains no valid data." and false. Ends with the transaction ended.
    bool run(bool repair, double max_duration);

private:
    // The rebuilt index against the committed one, every difference reported.
    void compare_indexes(const NSIndex1& committed, const Report& report);

    Target& t_;
};

}  // namespace vesk
