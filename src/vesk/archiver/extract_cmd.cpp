/*
 * Restores the selected items of an archive to the file system or to stdout, or only reads and
 * checks them in a dry run. Items flow from a lookahead, which matches paths and announces content
 * early, into an extractor that may work on several files at once and reports a failure when the
 * item's turn comes. Directories are visited twice: first without attributes, then again to set
 * them once the items have moved on to a path outside. The extractor must be finished before the
 * leftover directories get their attributes, and once more afterwards.
 */
#include "vesk/archiver/commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archive_extract.h"
#include "vesk/archive_reader.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/text.h"
#include "vesk/logger.h"

namespace vesk::archiver {

namespace {

auto extract_cmd_logger = create_logger("vesk.archiver.extract");

// Whether a path lies in the subtree of a stacked directory: a plain text
// prefix test; the top directory "." holds every path.
bool inside(const std::string& path, const std::string& dir) {
    // Only the first dir.size() characters of path are compared: "home/user/x" is inside
    // "home/user", "home/other" is not.
    return dir == "." || path.compare(0, dir.size(), dir) == 0;
}

// An item without a mode does not count as a directory.
bool item_is_dir(const Item& item) { return item.mode && S_ISDIR(static_cast<mode_t>(*item.mode)); }

// The options of extract, as the command reads them.
struct ExtractCmdOptions {
    bool output_list = false;
    bool dry_run = false;
    bool to_stdout = false;
    bool sparse = false;
    bool continue_extraction = false;
    bool progress = false;
    ItemPatternArgs items;
    static ExtractCmdOptions from(const Args& args) {
        ExtractCmdOptions o;
        o.output_list = args.flag("output_list");
        o.dry_run = args.flag("dry_run");
        o.to_stdout = args.flag("stdout");
        o.sparse = args.flag("sparse");
        o.continue_extraction = args.flag("continue_extraction");
        o.progress = args.flag("progress");
        o.items = ItemPatternArgs::from(args);
        return o;
    }
};

constexpr const char* extract_epilog = R"(This command extracts the contents of an archive.

By default the entire archive is extracted but a subset of files and
directories can be selected by passing a list of ``PATHs`` as arguments.
The default interpretation of the ``PATHs`` is as path prefixes; other
pattern styles have to be named with their prefix (see ``vesk help patterns``).
The selection can be narrowed down further with ``--exclude``.

With ``--dry-run``, all the selected content is fetched, verified, decrypted
and decompressed, but nothing is written.

``--progress`` can be slower than no progress display, since it makes one
additional pass over the archive metadata.

.. note::

    Currently, extract always writes into the current working directory ("."),
    so make sure you ``cd`` to the right place before calling ``vesk extract``.

    When parent directories are not extracted (because of using file
    filtering), their metadata cannot be restored.
)";

}  // namespace

void build_parser_extract(ArgumentParser& p) {
    p.description = "Extracts archive contents.";
    p.epilog = extract_epilog;
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not actually change any files");
    p.add_argument("--numeric-ids").dest("numeric_ids").store_true()
        .help("only obey numeric user and group identifiers");
    p.add_argument("--noflags").dest("noflags").store_true().help("do not extract/set flags (e.g. NODUMP, IMMUTABLE)");
    p.add_argument("--noacls").dest("noacls").store_true().help("do not extract/set ACLs");
    p.add_argument("--noxattrs").dest("noxattrs").store_true().help("do not extract/set xattrs");
    p.add_argument("--stdout").dest("stdout").store_true().help("write all extracted data to stdout");
    p.add_argument("--sparse").dest("sparse").store_true()
        .help("create holes in output sparse file from all-zero chunks");
    p.add_argument("--continue").dest("continue_extraction").store_true()
        .help("continue a previously interrupted extraction of the same archive");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to extract; patterns are supported");
    define_exclusion_group(p, /*tag_files=*/false, /*strip_components=*/true);
}

void check_options_extract(const Args& args) { (void)ExtractCmdOptions::from(args); }

void do_extract(Archiver& archiver, Args& args) {
    const ExtractCmdOptions given = ExtractCmdOptions::from(args);
    Wrapped opened = wrapped(args);
    if (!opened.archive) throw ProgrammingError("do_extract: no archive was opened");
    Archive& archive = *opened.archive;

    // File names are written as the bytes the archive holds, so no locale
    // (C and POSIX included) keeps them from being extracted.
    if (filesystem_encoding() == "ascii") {
        extract_cmd_logger.warning("Warning: Filesystem encoding is \"ascii\"; extracting non-ASCII filenames is not supported.");
        extract_cmd_logger.warning("Hint: You likely need to fix your locale setup. For example, install locales and use: "
                       "LANG=en_US.UTF-8");
    }

    const bool output_list = given.output_list;
    const bool dry_run = given.dry_run;
    const bool to_stdout = given.to_stdout;
    const bool sparse = given.sparse;
    const bool continue_extraction = given.continue_extraction;
    const bool progress = given.progress;
    const int64_t strip = given.items.strip_components;

    // The size pass and the extraction use this one matcher, the first through the filter and the
    // second through the reference, and the unmatched patterns are asked of it at the end. The
    // filter has to stay alive as long as the reference is used.
    ItemFilter filter = build_filter(build_matcher(given.items.patterns, given.items.paths), strip);
    PatternMatcher& matcher = *filter.matcher;

    std::optional<ProgressIndicatorPercent> pi;
    if (progress) {
        pi.emplace(0, 0.1, 0, "%5.1f%% Extracting: %s", "extract");
        pi->output("Calculating total archive size for the progress indicator (might take a long time for large "
                   "archives)");
        // Sums only the items the filter selects, so that the percentage fits a partial extraction
        // too. The indicator starts with a total of 0 and gets the real one after this pass.
        int64_t total = 0;
        auto all = archive.iter_items([&filter](const Item& item) { return filter(item); });
        while (auto item = all.next()) total += item->get_size();
        pi->total = total;
    }

    ArchiveExtractor extractor(archive);
    // Several files written (or, in a dry run, read and checked) at once;
    // items still retire in archive order.
    if (!to_stdout) extractor.set_writers(ArchiveExtractor::default_writers());
    // One object for the whole run, because the links to one file can lie far apart in the
    // archive.
    ExtractHardLinks hlm;
    auto list_logger = create_logger("vesk.output.list");

    // Directories whose attributes wait until their content is written.
    std::vector<Item> dirs;
    // For the second visit to a directory: restore_attrs keeps its default here, while the first
    // visit turns it off.
    ExtractOptions dir_restore;
    dir_restore.stdout_ = to_stdout;
    auto warn = [&](const std::string& path, const BackupError& e) {
        archiver.print_warning_instance(BackupWarning(remove_surrogates(path), e));
    };
    // An item's failure, reported when its turn comes; what is not a backup
    // error ends the command there.
    auto report = [&warn](std::string path) {
        // The path is held by value because the item it came from may be gone by the time a
        // delayed failure is reported.
        return [&warn, path = std::move(path)](std::exception_ptr failure) {
            if (!failure) return;
            try {
                // Rethrowing is how the type inside an exception_ptr is found out. An exception
                // that is not a BackupError matches no handler here and leaves the callback.
                std::rethrow_exception(failure);
            } catch (const BackupError& e) {
                warn(path, e);
            }
        };
    };
    auto restore_dir = [&](const Item& dir) {
        extractor.extract_item(dir, dir_restore, report(dir.path.value_or("")));
    };

    // Items are read ahead of their extraction, and the content of those
    // selected announced, so that a remote repository sends it while the
    // items before are written.
    ItemLookahead items(archive.iter_items(), archive.pipeline(), [&](Item& item) {
        if (!item.path) item.path.emplace();
        std::optional<std::string> shortened;
        if (strip > 0) {
            shortened = strip_path_components(*item.path, strip);
            // Nothing of the path is left after stripping, so there is nothing to extract. The
            // patterns are not tried either, so such an item cannot make a pattern count as
            // matched.
            if (!shortened) return ItemLookahead::Use::Skip;
        }
        // The full path is matched, the shortened one extracted.
        const bool matched = matcher.match(*item.path);
        // Has to follow the match, which needs the path that is overwritten here. With one
        // component stripped, "home/user/a" is matched but "user/a" is extracted.
        if (shortened) item.path = std::move(*shortened);
        return matched ? ItemLookahead::Use::Read : ItemLookahead::Use::Pass;
    });
    while (auto next = items.next()) {
        Item item = std::move(next->item);
        const std::string& full_path = next->path;
        const bool matched = next->use == ItemLookahead::Use::Read;
        if (output_list) list_logger.info("%s %s", matched ? "+" : "-", remove_surrogates(*item.path));
        if (!matched) continue;

        if (!dry_run) {
            // Restores the directories that the current item has left. With "a" and "a/b" on the
            // stack, the item "a/c.txt" pops and restores "a/b", while "a" stays because more of
            // its content may follow.
            while (!dirs.empty() && !inside(*item.path, *dirs.back().path)) {
                Item dir = std::move(dirs.back());
                dirs.pop_back();
                restore_dir(dir);
            }
        }
        ExtractOptions opts;
        opts.hlm = &hlm;
        opts.pi = pi ? &*pi : nullptr;
        if (dry_run) {
            opts.dry_run = true;
        } else if (item_is_dir(item)) {
            // Stacked as a copy, so that the attributes are still at hand for the second visit.
            dirs.push_back(item);
            // Starting again from the defaults also drops the hard link table and the progress
            // indicator set above, so directories are extracted without them.
            opts = ExtractOptions{};
            // Attributes set now would not last or would get in the way: creating files in a
            // directory changes its mtime, and a read-only mode keeps an ordinary user from
            // creating them.
            opts.restore_attrs = false;
            opts.stdout_ = to_stdout;
        } else {
            opts.stdout_ = to_stdout;
            opts.sparse = sparse;
            opts.continue_extraction = continue_extraction;
        }
        // Its chunks are taken off the repository whatever becomes of it.
        opts.preloaded = next->preloaded;
        extractor.extract_item(item, opts, report(full_path));
    }
    // Completes the items still in work. Without this, a late write could alter a directory whose
    // attributes are restored below.
    extractor.finish();
    if (pi) pi->finish();

    std::optional<ProgressIndicatorPercent> dir_pi;
    if (!dry_run) {
        dir_pi.emplace(static_cast<int64_t>(dirs.size()), 5, 0, "Setting directory permissions %3.0f%%",
                       "extract.permissions");
        // Taken from the back, so inner directories come before outer ones: restoring "a" first
        // could remove the access needed to reach "a/b".
        while (!dirs.empty()) {
            dir_pi->show();
            Item dir = std::move(dirs.back());
            dirs.pop_back();
            restore_dir(dir);
        }
        // The directories went through the same extractor, so their outstanding work and failure
        // reports have to be completed as well.
        extractor.finish();
    }
    for (const auto& pattern : matcher.get_unmatched_include_patterns())
        archiver.print_warning_instance(IncludePatternNeverMatchedWarning(pattern->str()));
    if (dir_pi) dir_pi->finish();
}

}  // namespace vesk::archiver
