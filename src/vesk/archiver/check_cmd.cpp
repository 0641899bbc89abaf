/*
 * Checks a repository and the archives in it, and turns problems found into the warning exit code.
 * do_check() reads the arguments into CheckCmdOptions, gets the open repository from wrapped(),
 * has a repair confirmed and rejects contradictory options before any checking starts. The stages
 * then run in a fixed order: the key, the repository check, the archive check. One ArchiveChecker
 * spans them, so a key obtained early serves the last stage. A repository check that reports
 * problems does not keep the archive check from running.
 */
#include "vesk/archiver/commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/archive_check.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/repository_cache.h"

namespace vesk::archiver {

namespace {

// Asked once, accepted only by the exact answer "YES" (typed, or the value
// of VESK_CHECK_I_KNOW_WHAT_I_AM_DOING). A no or the end of input prints
// "Aborting.", a default answer refuses silently, anything else is invalid.
bool repair_confirmed() {
    YesOptions o;
    o.msg =
        "This is a potentially dangerous function.\n"
        "check --repair might lead to data loss (for kinds of corruption it is not\n"
        "capable of dealing with). BE VERY CAREFUL!\n"
        "\n"
        "Type 'YES' if you understand this and want to continue: ";
    o.truish = {"YES"};
    o.false_msg = "Aborting.";
    o.invalid_msg = "Invalid answer, aborting.";
    o.retry = false;
    o.default_value = false;
    o.env_var_override = "VESK_CHECK_I_KNOW_WHAT_I_AM_DOING";
    o.eof_msg = "Aborting.";
    // The question goes to stderr, so it does not mix with what is written to stdout.
    o.ofile = write_stderr;
    return yes(o);
}

// The sort keys as the archive listing takes them ("timestamp" is the field
// "ts", "archive" the field "name"); "ts" when none is given.
std::string listing_sort_keys(const std::string& given) {
    std::string out;
    size_t start = 0;
    // The last key ends at the end of the text, which sets start to size + 1 and stops the loop.
    // The "<=" also gives an empty text one pass, with one empty key.
    while (start <= given.size()) {
        size_t comma = given.find(',', start);
        if (comma == std::string::npos) comma = given.size();
        std::string k = given.substr(start, comma - start);
        if (k == "timestamp") k = "ts";
        if (k == "archive") k = "name";
        // Empty keys are dropped and unknown ones pass unchanged: "timestamp,,archive" becomes
        // "ts,name".
        if (!k.empty()) out += (out.empty() ? "" : ",") + k;
        start = comma + 1;
    }
    return out.empty() ? "ts" : out;
}

// The options of check, as the command reads them.
struct CheckCmdOptions {
    // The defaults are those of a full, read-only check over all archives.
    bool repair = false;
    bool repo_only = false;
    bool archives_only = false;
    bool verify_data = false;
    bool find_lost = false;
    // Seconds; 0 means no limit.
    int64_t max_duration = 0;
    // For first and last, 0 means that the number of archives is not limited.
    int64_t first = 0;
    int64_t last = 0;
    std::vector<std::string> match;
    std::string sort_by;  // as given, empty when not
    // Handed to the archive checker as given; nothing here interprets them.
    std::optional<std::string> older, newer, oldest, newest;
    static CheckCmdOptions from(const Args& args) {
        CheckCmdOptions o;
        o.repair = args.get_bool("repair");
        o.repo_only = args.get_bool("repo_only");
        o.archives_only = args.get_bool("archives_only");
        o.verify_data = args.get_bool("verify_data");
        o.find_lost = args.get_bool("find_lost_archives");
        o.max_duration = args.get_opt_int("max_duration").value_or(0);
        // The archive filters are asked for with has() first, so arguments that lack them leave
        // the defaults in place instead of being read.
        o.first = args.has("first") ? args.get_opt_int("first").value_or(0) : 0;
        o.last = args.has("last") ? args.get_opt_int("last").value_or(0) : 0;
        if (args.has("match_archives") && !args.is_none("match_archives"))
            for (const auto& m : args.get_list("match_archives")) o.match.push_back(m);
        if (args.has("sort_by") && !args.is_none("sort_by")) o.sort_by = args.get_str("sort_by");
        // Pairs each option name with the address of its field, so that one loop fills all four.
        // The pointers refer to the local o and are used only while it is alive.
        for (auto [name, field] : {std::pair{"older", &o.older}, std::pair{"newer", &o.newer},
                                   std::pair{"oldest", &o.oldest}, std::pair{"newest", &o.newest}})
            if (args.has(name)) *field = args.get_opt_str(name);
        return o;
    }
};

constexpr const char* check_epilog = R"(The check command verifies the consistency of a repository and its archives.
It consists of two major steps:

1. Checking the consistency of the repository itself. This includes checking
   the file magic headers, and both the metadata and data of all objects in
   the repository. The read data is checked by size and hash. On a remote
   repository this step runs on the server.
2. Checking consistency and correctness of the archive metadata and optionally
   archive data (requires ``--verify-data``). This includes ensuring that the
   repository manifest exists, the archive metadata chunk is present, and that
   all chunks referencing files (items) in the archive exist. It reads metadata,
   not data. On a remote repository this step runs on the client, which holds
   the key.

``--find-lost-archives`` scans all repository data for archive metadata that
has no archives directory entry (including soft-deleted archives) and, with
``--repair``, recreates the entries. This is only possible until
``vesk compact`` removes the data of such archives.

``--verify-data`` reads, decrypts and decompresses all archive data; it
conflicts with ``--repository-only``.

``--max-duration SECONDS`` checks the repository only partially, for at most
that long, and continues where the last partial check stopped; a full check
discards a partial one in progress. For example, a full check of 7 hours and a
daily ``--max-duration=3600`` give one full check per week. Partial checks
verify only the checksums and cannot be combined with archive checks or repair.

The check is read-only unless ``--repair`` is given. Repair may lose data: it
deletes objects that stay corrupted after a second read, may drop archives
whose metadata object is damaged or lost, and reports files that reference
missing chunks.
)";

}  // namespace

void build_parser_check(ArgumentParser& p) {
    p.description = "Checks repository consistency.";
    p.epilog = check_epilog;
    // The dest names below are the keys that CheckCmdOptions::from() reads, so a change to one of
    // them has to be made in both places.
    p.add_argument("--repository-only").dest("repo_only").store_true().help("only perform repository checks");
    p.add_argument("--archives-only").dest("archives_only").store_true().help("only perform archive checks");
    p.add_argument("--verify-data").dest("verify_data").store_true()
        .help("perform cryptographic archive data integrity verification (conflicts with --repository-only)");
    p.add_argument("--repair").dest("repair").store_true().help("attempt to repair any inconsistencies found");
    p.add_argument("--find-lost-archives").dest("find_lost_archives").store_true()
        .help("attempt to find lost archives");
    // The integer type lets a negative number through the parser; do_check() rejects it.
    p.add_argument("--max-duration").dest("max_duration").metavar("SECONDS").type(argparse::int_type())
        .default_value(0).highlander()
        .help("perform only a partial repository check for at most SECONDS seconds (default: unlimited)");
    // Supplies the archive selection and sorting options that from() reads besides those above.
    define_archive_filters_group(p);
}

// Reads everything once and drops it; only an exception from the reading has an effect.
void check_options_check(const Args& args) { (void)CheckCmdOptions::from(args); }

void do_check(Archiver&, Args& args) {
    CheckCmdOptions given = CheckCmdOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError("check: needs the repository");
    // Refers to an object held by w, which therefore has to live until the end of the function.
    RepositoryBase& repository = *w.repository;

    const bool repair = given.repair;
    const bool repo_only = given.repo_only;
    const bool archives_only = given.archives_only;
    const bool verify_data = given.verify_data;
    const bool find_lost = given.find_lost;
    const int64_t max_duration = given.max_duration;
    const int64_t first = given.first;
    const int64_t last = given.last;
    // Taken out of given, so the patterns must be used through match from here on.
    std::vector<std::string> match = std::move(given.match);

    // Asked only with --repair, and before the option tests, so a refusal ends the command before
    // anything is checked or changed.
    if (repair && !repair_confirmed()) throw CancelledByUser();
    // Each of these options concerns archives, which --repository-only leaves out. They are
    // refused rather than ignored, so that nobody believes archive data was verified.
    if (repo_only && (verify_data || first > 0 || last > 0 || !match.empty()))
        throw CommandError("--repository-only contradicts --first, --last, -a / --match-archives and --verify-data "
                           "arguments.");
    if (repo_only && find_lost) throw CommandError("--repository-only contradicts the --find-lost-archives option.");
    // Tested with != 0, as in the next condition, so that negative values are caught too. For -5
    // without --repository-only the user is first told about the missing option; with it, the
    // value reaches the last test and is refused there.
    if (repair && max_duration != 0) throw CommandError("--repair does not allow --max-duration argument.");
    if (max_duration != 0 && !repo_only)
        throw CommandError("--repository-only is required for --max-duration support.");
    // A negative time limit is most likely a mistake; taken as "no limit" it
    // would start a full check that can run for hours.
    if (max_duration < 0) throw CommandError("--max-duration must not be negative.");

    // Declared outside the blocks because the key made in the first one is used by the archive
    // check in the last.
    ArchiveChecker checker;
    if (!repo_only) {
        // Asks for the passphrase now rather than after the long repository
        // check; without a usable manifest the checker finds the key later.
        try {
            // Only an IntegrityError is swallowed; any other exception ends the command here,
            // before the long check has begun.
            checker.make_key(repository, /*manifest_only=*/true);
        } catch (const IntegrityError&) {
        }
    }
    if (!archives_only) {
        // The option tests above make sure that a limit other than 0 arrives here only without
        // repair and with no archive check to follow. A false result sets the exit code, and the
        // command goes on.
        if (!repository.check(repair, static_cast<double>(max_duration))) set_ec(EXIT_WARNING);
    }
    if (!repo_only) {
        CheckOptions o;
        o.verify_data = verify_data;
        o.repair = repair;
        o.find_lost_archives = find_lost;
        o.match = std::move(match);
        // Translated here because the names the user may type differ from the field names that the
        // listing sorts by.
        o.sort_by = listing_sort_keys(given.sort_by);
        o.first = first;
        o.last = last;
        o.older = std::move(given.older);
        o.newer = std::move(given.newer);
        o.oldest = std::move(given.oldest);
        o.newest = std::move(given.newest);
        // Item streams are read once per archive that shares them: from a
        // server they are fetched once and then read from a local file.
        std::unique_ptr<RepositoryNoCache> fetched = cache_if_remote(repository);
        // The fetcher ignores the repository it is given and reads through fetched. It holds a
        // reference to that local, which is destroyed before checker is, so the checker must not
        // fetch anything after this block.
        checker.set_object_fetcher([&fetched](RepositoryBase&, std::vector<ChunkId> ids) {
            return as_object_seq(fetched->get_many(std::move(ids), true, false));
        });
        if (!checker.check(repository, o)) set_ec(EXIT_WARNING);
        // Closed only after the checker has finished, since the fetcher reads through it until
        // then.
        fetched->close();
    }
}

}  // namespace vesk::archiver
