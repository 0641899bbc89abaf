/*
 * Turns the items of an archive into a tar stream, and the members of a tar stream into the items
 * of a new archive, with an optional filter program between the stream and the file. On export,
 * items are read ahead, converted to members, queued while their chunks are prepared, and written
 * in the order they were read. On import, members are dispatched by type to processors whose
 * finished items go into an Archive, which is saved at the very end. Both directions do their
 * stream work in a callback run by create_filter_process, with the file opened before that call
 * and closed after it.
 */
#include "vesk/archiver/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archive_reader.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/chunkers/reader.h"
#include "vesk/fsprocessors.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/hardlinks.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/process.h"
#include "vesk/helpers/progress.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/tar.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/platform/base.h"
#include "vesk/workerpool.h"

namespace vesk::archiver {

namespace {

// The extension list here is plain text; the choice itself is made by tar::get_tar_filter, so a
// change there needs a matching change in this text.
constexpr const char* export_tar_epilog = R"(This command creates a tarball from an archive.

When giving '-' as the output FILE, vesk will write a tar stream to standard output.

By default (``--tar-filter=auto``) vesk will detect whether the FILE should be
compressed based on its file extension and pipe the tarball through an
appropriate filter before writing it to FILE:

- .tar.gz or .tgz: gzip
- .tar.bz2 or .tbz: bzip2
- .tar.xz or .txz: xz
- .tar.zstd or .tar.zst: zstd
- .tar.lz4: lz4

Alternatively, a ``--tar-filter`` program may be explicitly specified. It should
read the uncompressed tar stream from stdin and write a compressed/filtered
tar stream to stdout.

Depending on the ``--tar-format`` option, these formats are created:

- VESK: all metadata that vesk keeps (PAX format with vesk-specific keys)
- PAX: POSIX.1-2001 tar with nanosecond times and extended attributes
- GNU: GNU tar, whole-second modification times, no access or change times,
  no ACLs, extended attributes or flags

A ``--sparse`` option (as found in extract) is not supported.

By default the entire archive is extracted but a subset of files and directories
can be selected by passing a list of ``PATHs`` as arguments, and narrowed down
with ``--exclude``. ``--progress`` can be slower than no progress display,
since it makes one additional pass over the archive metadata.
)";

// Describes the opposite direction of the same lookup: do_import_tar asks tar_filter_of for the
// decompressing program by passing true.
constexpr const char* import_tar_epilog = R"(This command creates a backup archive from a tarball.

When giving '-' as path, vesk will read a tar stream from standard input.

By default (``--tar-filter=auto``) vesk will detect whether the file is
compressed based on its file extension and pipe the file through an
appropriate filter:

- .tar.gz or .tgz: gzip -d
- .tar.bz2 or .tbz: bzip2 -d
- .tar.xz or .txz: xz -d
- .tar.zstd or .tar.zst: zstd -d
- .tar.lz4: lz4 -d

Alternatively, a ``--tar-filter`` program may be explicitly specified. It should
read compressed data from stdin and output an uncompressed tar stream on stdout.

Most documentation of vesk create applies. Note that this command does not
support excluding files.

A ``--sparse`` option (as found in create) is not supported.

About tar formats and metadata conservation or loss, please see ``vesk export-tar``.

import-tar reads these tar formats: VESK (vesk specific, like PAX), PAX
(POSIX.1-2001), GNU, POSIX.1-1988 (ustar), UNIX V7 tar, SunOS tar with
extended attributes.

To import multiple tarballs into a single archive, they can be simply
concatenated (e.g. using "cat") into a single file, and imported with an
``--ignore-zeros`` option to skip through the stop markers between them.
)";

}  // namespace

// The dest names are the keys that ExportTarOptions::from looks up, so renaming one here needs the
// same change there.
void build_parser_export_tar(ArgumentParser& p) {
    p.description = "Export archive contents as a tarball";
    p.epilog = export_tar_epilog;
    p.add_argument("--tar-filter").dest("tar_filter").default_value("auto").highlander()
        .help("filter program to pipe data through");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    // do_export_tar compares the value only with "GNU" and "VESK" and treats the rest as PAX. A
    // fourth choice added here would silently produce PAX until the code there knows it.
    p.add_argument("--tar-format").dest("tar_format").metavar("FMT").choices({"VESK", "PAX", "GNU"})
        .default_value("PAX").highlander().help("select tar format: VESK, PAX or GNU");
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("tarfile").metavar("FILE").help("output tar file. \"-\" to write to stdout instead.");
    p.add_argument("paths").metavar("PATH").nargs(argparse::Nargs::zero_or_more()).type(argtypes::path_spec())
        .help("paths to extract; patterns are supported");
    define_exclusion_group(p, /*tag_files=*/false, /*strip_components=*/true);
}

namespace {

auto tar_cmds_logger = create_logger("vesk.archiver.tar_cmds");

// The filter of --tar-filter: by the file name for "auto", else the command
// line as given.
std::optional<std::string> tar_filter_of(const std::string& filter, const std::string& tarfile, bool decompress) {
    // With "auto", a name such as data.tar.gz is looked up by its extension, and decompress picks
    // the direction. Another value, for example "gzip -9", is returned as it stands, whatever the
    // file is called. An empty result means no filter; the callers then hand create_filter_process
    // an empty command.
    if (filter == "auto") return tar::get_tar_filter(tarfile, decompress);
    return filter;
}

// The options of export-tar, as the command reads them.
struct ExportTarOptions {
    bool output_list = false;
    bool progress = false;
    std::string tarfile;
    std::string tar_format;
    std::string tar_filter;
    // Holds the patterns and paths for the matcher and also the number of leading path components
    // to strip.
    ItemPatternArgs items;
    static ExportTarOptions from(const Args& args) {
        ExportTarOptions o;
        o.output_list = args.flag("output_list");
        o.progress = args.flag("progress");
        o.tarfile = args.get_str("tarfile");
        o.tar_format = args.get_str("tar_format");
        o.tar_filter = args.get_str("tar_filter");
        o.items = ItemPatternArgs::from(args);
        return o;
    }
};

// The options of import-tar, as the command reads them.
struct ImportTarOptions {
    bool output_list = false;
    // Unset when --filter is not given. Copied to the archiver with output_list before the first
    // member is read, because print_file_status is called on it from then on.
    std::optional<std::string> output_filter;
    std::string tarfile;
    std::string tar_filter;
    bool ignore_zeros = false;
    bool progress = false;
    bool iec = false;
    bool json = false;
    bool stats = false;
    // Unset means that do_import_tar uses chunkers::CHUNKER_PARAMS.
    std::optional<chunkers::ChunkerParams> chunker_params;
    std::string name;
    std::optional<std::string> comment;
    std::optional<DateTime> timestamp;
    static ImportTarOptions from(const Args& args) {
        ImportTarOptions o;
        o.output_list = args.flag("output_list");
        o.output_filter = args.find_str("output_filter");
        o.tarfile = args.get_str("tarfile");
        o.tar_filter = args.get_str("tar_filter");
        o.ignore_zeros = args.flag("ignore_zeros");
        o.progress = args.flag("progress");
        o.iec = args.flag("iec");
        o.json = args.flag("json");
        o.stats = args.flag("stats");
        o.chunker_params = chunker_params_arg(args);
        o.name = args.get_str("name");
        o.comment = args.find_str("comment");
        o.timestamp = timestamp_arg(args);
        return o;
    }
};

// What one item becomes in the tar stream.
struct ExportMember {
    tar::TarMember member;
    // True only for a regular file that carries its own data. A hard link to an earlier member
    // leaves it false, and no chunks are then queued for it.
    bool content = false;
};

// Converts one item at a time and remembers the first path of each hard-link group. Because of
// that memory, items must be passed in the order in which their members are written: a tar link
// can only name a member that stands earlier in the stream.
class TarExport {
public:
    TarExport(Archiver& archiver, tar::TarFormat format, bool vesk_records)
        : archiver_(archiver), format_(format), vesk_records_(vesk_records) {}

    // The member for an item (its path already stripped); nothing for a
    // file type tar has no member for (warned about).
    std::optional<ExportMember> item_to_tarinfo(const Item& item) {
        // The item must have a path, which is dereferenced without a test. Other fields may be
        // absent and fall back to 0 or an empty string.
        ExportMember out;
        tar::TarMember& m = out.member;
        const std::string& path = *item.path;
        const auto mode = static_cast<mode_t>(item.mode.value_or(0));
        m.name = path;
        // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, which
        // a tar member expresses by its type instead: 0100644 becomes 0644.
        m.mode = static_cast<uint32_t>(mode & 07777);
        m.uid = item.uid.value_or(0);
        m.gid = item.gid.value_or(0);
        m.uname = item.user.value_or("");
        m.gname = item.group.value_or("");
        const int64_t mtime_ns = item.mtime.value_or(0);
        // GNU drops the fraction, the others round to the nearest second: 1999999999 ns gives 1
        // for GNU and 2 otherwise. For the pax formats the fraction still travels in the mtime
        // record that item_to_paxheaders adds.
        if (format_ == tar::TarFormat::Gnu)
            m.mtime = mtime_ns / 1000000000LL;
        else
            m.mtime = static_cast<int64_t>(std::nearbyint(static_cast<double>(mtime_ns) / 1e9));
        switch (mode & S_IFMT) {
            case S_IFREG:
                m.type = tar::REGTYPE;
                // The first item of a group falls through to the data branch and is remembered;
                // later ones become links without content. If a/x and a/y share an hlid and come
                // in this order, a/x carries the bytes and a/y is a link to a/x. The break leaves
                // the whole switch, so a link keeps its default size.
                if (item.hlid) {
                    if (const std::string* first = hardlinks_.retrieve(*item.hlid)) {
                        m.type = tar::LNKTYPE;
                        m.linkname = *first;
                        break;
                    }
                    hardlinks_.remember(*item.hlid, path);
                }
                // Tar stores the size in the header ahead of the data, so it has to be known
                // before the first chunk is fetched.
                m.size = item.get_size(true);
                out.content = true;
                break;
            case S_IFDIR: m.type = tar::DIRTYPE; break;
            case S_IFLNK:
                m.type = tar::SYMTYPE;
                m.linkname = item.target.value_or("");
                break;
            case S_IFBLK:
            case S_IFCHR:
                m.type = S_ISBLK(mode) ? tar::BLKTYPE : tar::CHRTYPE;
                // Device numbers are split because tar has a field for each half: on Linux, rdev
                // 0x801 gives major 8 and minor 1. A missing rdev gives 0 and 0.
                m.devmajor = major(static_cast<dev_t>(item.rdev.value_or(0)));
                m.devminor = minor(static_cast<dev_t>(item.rdev.value_or(0)));
                break;
            case S_IFIFO: m.type = tar::FIFOTYPE; break;
            default:
                // Sockets end up here, and so does an item without a mode, whose type bits are 0.
                // The caller gets no member, so the item is left out while the export goes on.
                archiver_.print_warning("%s: unsupported file type %o for tar export",
                                        {FmtArg(remove_surrogates(path)), FmtArg(static_cast<int64_t>(mode & S_IFMT))});
                return std::nullopt;
        }
        return out;
    }

    // The time and SCHILY records, and for the VESK flavour the item record.
    void item_to_paxheaders(const Item& item, tar::TarMember& m) {
        // A time the item lacks gets no record at all, so a reader cannot mistake it for the year
        // 1970. Nanoseconds become decimal seconds: 1500000000 is written as 1.5.
        auto time_record = [&](const char* key, const std::optional<int64_t>& ns) {
            if (ns) m.pax.emplace_back(key, float_repr(static_cast<double>(*ns) / 1e9));
        };
        time_record("atime", item.atime);
        time_record("ctime", item.ctime);
        time_record("mtime", item.mtime);
        if (item.xattrs) {
            for (const auto& [name, value] : *item.xattrs) {
                // The name becomes part of a pax keyword, which is UTF-8 text
                // up to its "=".
                if (!is_valid_utf8(name) || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
                    // The first "=" ends the keyword, so an attribute named a=b would be read back
                    // as attribute a with a value starting with "b=". Only this attribute is
                    // dropped; the item and its other attributes are still exported.
                    archiver_.print_warning("%s: extended attribute %s cannot be exported to a pax header, skipped",
                                            {FmtArg(remove_surrogates(*item.path)), FmtArg(repr_bytes(name))});
                    continue;
                }
                // A value that is neither bytes nor a string is exported as an empty value, which
                // at least keeps the attribute's name.
                m.pax.emplace_back("SCHILY.xattr." + name, value.is_bytes_or_str() ? value.as_bytes() : std::string());
            }
        }
        if (item.acl_access) m.pax.emplace_back("SCHILY.acl.access", *item.acl_access);
        if (item.acl_default) m.pax.emplace_back("SCHILY.acl.default", *item.acl_default);
        if (vesk_records_) {
            // The record holds the item as it was passed in, so its path is the stripped one and
            // agrees with the member's name. Base64 turns the packed bytes into plain text.
            m.pax.emplace_back("VESK.item.version", "1");
            m.pax.emplace_back("VESK.item.meta", base64_encode(item.packb()));
        }
    }

private:
    Archiver& archiver_;
    tar::TarFormat format_;
    bool vesk_records_;
    // The (stripped) path of the first exported member of each group.
    HardLinkManager<std::string, std::string> hardlinks_;
};

}  // namespace

// Runs the conversions of ExportTarOptions::from and drops the result. Options that from() rejects
// are thus rejected by the same code, without opening an archive.
void check_options_export_tar(const Args& args) { (void)ExportTarOptions::from(args); }

// Works in three phases: pick and open the output, run body inside create_filter_process, then
// close or commit the output. An exception in the middle phase leaves the function before the
// commit.
void do_export_tar(Archiver& archiver, Args& args) {
    const ExportTarOptions given = ExportTarOptions::from(args);
    Wrapped opened = wrapped(args);
    if (!opened.archive) throw ProgrammingError("do_export_tar: no archive was opened");
    Archive& archive = *opened.archive;

    const bool output_list = given.output_list;
    const bool progress = given.progress;
    const std::string& tarfile = given.tarfile;
    const std::string& tar_format = given.tar_format;
    const std::optional<std::string> filter = tar_filter_of(given.tar_filter, tarfile, false);
    const int64_t strip = given.items.strip_components;

    const bool to_stdout = tarfile == "-";
    // A regular file (or a new one) is written under a temporary name and
    // takes the tar file's name only when the export is complete: a failed
    // export leaves no partial tar behind, and an older file of that name
    // stays as it was. Devices, FIFOs and symbolic links are written in place.
    std::optional<platform::SaveFile> saved;
    FdGuard file;
    if (!to_stdout) {
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link counts as a link and is not replaced
        // by a file. ENOENT means a new file and also gives true. Another error, such as EACCES,
        // gives false and leaves it to the open below to report it.
        const bool replace = ::lstat(tarfile.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
        try {
            if (replace) saved.emplace(tarfile);
        } catch (const OSError&) {
            // Opening the name itself tells what is wrong with it.
        }
        try {
            // Also reached when replace was true but SaveFile threw. The plain open then either
            // succeeds or yields the error shown to the user.
            if (!saved) file.reset(os_open(O_WRONLY | O_CREAT | O_TRUNC, tarfile));
        } catch (const OSError& e) {
            throw Error(std::string(e.what()));
        }
    }
    // The descriptor is only borrowed: it belongs to saved, to file or to the process. That is why
    // create_filter_process is told not to close it.
    const int stream = to_stdout ? 1 : saved ? saved->file().fileno() : file.get();

    ItemFilter item_filter = build_filter(build_matcher(given.items.patterns, given.items.paths), strip);
    // A reference into item_filter, which must therefore live until the unmatched patterns are
    // read at the end of the function.
    PatternMatcher& matcher = *item_filter.matcher;
    auto list_logger = create_logger("vesk.output.list");

    auto body = [&](int fd) {
        // A reader that went away or a full disk ends the export: the tar
        // stream would be incomplete.
        tar::TarWriter::Sink sink = [fd, &tarfile, direct_stdout = fd == 1 && !filter](std::string_view data) {
            // Both branches turn an OSError into an Error, which passes out through the writer and
            // body. The direct branch is taken only when fd is 1 and no filter is set; with a
            // filter, fd 1 is not where the tar bytes go.
            try {
                if (direct_stdout)
                    write_stdout_data(data);  // text still buffered for standard output goes first
                else
                    write_all(fd, data, {.name = tarfile, .on_signal = check_signals});
            } catch (const OSError& e) {
                throw Error("writing the tar stream: " + std::string(e.what()));
            }
        };
        // There are only two stream layouts: VESK is the PAX layout plus the item records that the
        // last argument of TarExport switches on.
        const tar::TarFormat format = tar_format == "GNU" ? tar::TarFormat::Gnu : tar::TarFormat::Pax;
        tar::TarWriter writer(std::move(sink), format);
        TarExport exporter(archiver, format, tar_format == "VESK");

        std::optional<ProgressIndicatorPercent> pi;
        if (progress) {
            // The percentage needs its total before the first member is written, so a separate
            // pass over the same filtered items adds up their sizes. The indicator starts with a
            // total of 0 and gets the real one after that pass.
            pi.emplace(0, 0.1, 0, "%5.1f%% Processing: %s", "extract");
            pi->output("Calculating size");
            int64_t total = 0;
            auto all = archive.iter_items([&item_filter](const Item& item) { return item_filter(item); });
            while (auto item = all.next()) total += item->get_size();
            pi->total = total;
        }

        // Items are read ahead, and the content of those whose content goes
        // into the stream announced (the first member of each hard-link
        // group: the others become links), so that a remote repository
        // sends it while the members before are written.
        std::set<std::string> hlids_seen;
        ItemLookahead items(archive.iter_items([&item_filter](const Item& item) { return item_filter(item); }),
                            archive.pipeline(), [&hlids_seen](Item& item) {
                                if (!item.mode || !S_ISREG(static_cast<mode_t>(*item.mode)))
                                    return ItemLookahead::Use::Pass;
                                // insert reports false from the second item of a group on, the
                                // same items that item_to_tarinfo turns into links. The two rules
                                // have to stay in step, or content would be announced and not
                                // used.
                                if (item.hlid && !hlids_seen.insert(*item.hlid).second) return ItemLookahead::Use::Pass;
                                return ItemLookahead::Use::Read;
                            });
        // The content of the items is decrypted and decompressed on the
        // worker pool while the members before them are written: items of
        // up to ITEM_AHEAD_BYTES wait in a queue with their chunks fetched
        // (and what reading them logged held), a larger one streams once
        // the queue is written. The stream is the one a serial export writes,
        // and messages, exit codes and failures come out at their item's turn.
        constexpr uint64_t ITEM_AHEAD_BYTES = uint64_t{8} << 20;
        // A limit on bytes is not enough: directories, links and empty files add no chunks, so a
        // long run of them would let the queue grow without bound.
        constexpr size_t MAX_QUEUED = 512;
        // Declared before ahead, which holds a plain pointer to it, so that it is destroyed after
        // ahead. With a single usable CPU it stays null and ChunksAhead gets a null pointer.
        std::unique_ptr<WorkerPool> pool;
        if (usable_cpu_count() > 1) pool = std::make_unique<WorkerPool>();
        ChunksAhead ahead(archive.pipeline(), pool.get());
        // All that one item has to show when its turn comes. An entry without a member is normal:
        // an unsupported file type leaves just its warning, and the end of the items leaves an
        // entry with nothing to write.
        struct Queued {
            HeldLogs logs;
            int ec = 0;
            std::exception_ptr error;  // raised at its turn
            std::optional<ExportMember> out;
            size_t chunks = 0;  // of the content, added to `ahead`
            std::string shown;  // the path the progress shows
        };
        std::deque<Queued> queued;
        // ahead holds the chunks of the queued items in one sequence without marks between them,
        // so this must take exactly as many as were added for the member. With 2 chunks for the
        // first item and 3 for the second, the second one starts at the third chunk. Writing out
        // of order or with a wrong count would put one file's data into another.
        auto write_member = [&](ExportMember& out, size_t chunks, const std::string& shown) {
            writer.begin_member(out.member);
            const std::vector<std::string> info{shown};
            for (size_t i = 0; i < chunks; ++i) {
                FetchedChunk chunk = ahead.next();
                writer.write_data(chunk.data);
                if (pi) pi->show(std::nullopt, static_cast<int64_t>(chunk.data.size()), info);
            }
            writer.end_member();
        };
        // The order matters: messages and the exit code come out before the rethrow, which would
        // otherwise lose the warnings that led up to the error.
        auto come_out = [](Queued& q) {
            replay_logs(q.logs);
            if (q.ec) set_ec(q.ec);
            if (q.error) std::rethrow_exception(q.error);
        };
        // The entry is moved out and popped first, because come_out and write_member may both
        // throw; the queue then holds only entries that have not had their turn.
        auto write_front = [&] {
            Queued q = std::move(queued.front());
            queued.pop_front();
            come_out(q);
            if (q.out) write_member(*q.out, q.chunks, q.shown);
        };
        bool ended = false;
        while (!ended) {
            Queued q;
            std::optional<std::vector<ChunkListEntry>> streamed;  // a large item's chunks
            bool preloaded = false;
            {
                // Collects the log messages and the exit code of this item in q. The inner braces
                // end this scope before come_out runs below, so that the replayed messages reach
                // the real output instead of being held again.
                HeldOutputScope held(&q.logs, &q.ec);
                try {
                    auto next = items.next();
                    if (!next) {
                        ended = true;
                    } else {
                        // If this throws, the handler below stores the exception like any other,
                        // and it surfaces after the items queued earlier.
                        check_signals();
                        Item item = std::move(next->item);
                        preloaded = next->preloaded;
                        const std::string& stored_path = next->path;
                        // Must happen before the two exporter calls, since the member name, the
                        // link targets and the VESK record are all taken from item.path. With one
                        // component to strip, a/b/c is exported as b/c. The list and the progress
                        // display keep the stored path.
                        if (strip > 0) item.path = strip_path_components(stored_path, strip).value_or(std::string());
                        q.out = exporter.item_to_tarinfo(item);
                        if (q.out) {
                            if (format != tar::TarFormat::Gnu) exporter.item_to_paxheaders(item, q.out->member);
                            if (output_list) list_logger.info("%s", remove_surrogates(stored_path));
                            q.shown = remove_surrogates(stored_path);
                            // An item without a chunk list keeps a count of 0, and write_member
                            // then writes its header without data.
                            if (q.out->content && item.chunks) {
                                q.chunks = item.chunks->size();
                                uint64_t bytes = 0;
                                for (const auto& c : *item.chunks) bytes += c.size;
                                // The limit is 8388608 bytes: an item of exactly that size is
                                // queued, one byte more is streamed. The list may be moved away
                                // here because the size and the packed item record were taken from
                                // it above.
                                if (bytes > ITEM_AHEAD_BYTES) {
                                    streamed = std::move(*item.chunks);
                                } else {
                                    // preloaded tells ChunksAhead whether the lookahead has
                                    // already announced these chunks to the repository. fetch()
                                    // then starts on them while earlier members are still waiting.
                                    ahead.add(*item.chunks, preloaded);
                                    ahead.fetch();
                                }
                            }
                        }
                    }
                } catch (...) {
                    // Setting ended stops the reading, so this entry is the last one queued; the
                    // drain loop writes the members before it and then rethrows.
                    q.error = std::current_exception();
                    ended = true;
                }
            }
            // The queue has to be empty before the chunks are added, since they join the same
            // sequence in ahead and the member must follow the earlier ones. This entry is written
            // at once, so continue skips the queue.
            if (streamed) {
                while (!queued.empty()) write_front();
                come_out(q);
                ahead.add(*streamed, preloaded);
                write_member(*q.out, q.chunks, q.shown);
                continue;
            }
            queued.push_back(std::move(q));
            // Writes just enough to get back under both limits: the entry that brings the queue to
            // 513 causes one write. Once ended is set, the condition holds until the queue is
            // empty.
            while (!queued.empty() && (ended || queued.size() > MAX_QUEUED || ahead.in_flight() > ChunksAhead::BYTES))
                write_front();
        }
        // Reached only after the last member has been written; a rethrown error skips both the
        // final progress line and the writer's close.
        if (pi) pi->finish();
        writer.close();
    };
    // inbound is false because the data flows from body into the filter and from there to stream.
    create_filter_process(filter.value_or(""), stream, /*stream_close=*/false, /*inbound=*/false, body);
    // The file is complete only now that the filter (if any) has ended.
    file.reset();
    if (saved) {
        try {
            saved->commit();
        } catch (const OSError& e) {
            throw Error("writing the tar stream: " + std::string(e.what()));
        }
    }

    // The matcher learns which include patterns matched while the items are being filtered, so
    // this question can only be asked after the export.
    for (const auto& pattern : matcher.get_unmatched_include_patterns())
        archiver.print_warning_instance(IncludePatternNeverMatchedWarning(pattern->str()));
}

// The dest names must agree with the keys in ImportTarOptions::from.
void build_parser_import_tar(ArgumentParser& p) {
    p.description = "Create a backup archive from a tarball";
    p.epilog = import_tar_epilog;
    p.add_argument("--tar-filter").dest("tar_filter").default_value("auto").highlander()
        .help("filter program to pipe data through");
    p.add_argument("-s", "--stats").dest("stats").store_true().help("print statistics for the created archive");
    p.add_argument("--list").dest("output_list").store_true().help("output verbose list of items (files, dirs, ...)");
    p.add_argument("--filter").dest("output_filter").metavar("STATUSCHARS").highlander()
        .help("only display items with the given status characters");
    // Sets only its own flag; do_import_tar combines it with the one of --stats.
    p.add_argument("--json").dest("json").store_true().help("output stats as JSON (implies --stats)");
    p.add_argument("--ignore-zeros").dest("ignore_zeros").store_true()
        .help("ignore zero-filled blocks in the input tarball");
    define_archive_options_group(p);
    p.add_argument("name").metavar("NAME").type(argtypes::archivename_validator()).help("specify the archive name");
    p.add_argument("tarfile").metavar("TARFILE").help("input tar file. \"-\" to read from stdin instead.");
}

namespace {

// Reads the members of the stream into the processors' items.
void import_members(Archiver& archiver, TarfileObjectProcessors& tfo, int fd, bool ignore_zeros) {
    chunkers::FdInput input(fd, "<tar stream>");
    // The reader asks only for the next n bytes, so the input may be a pipe, which cannot seek. A
    // read failure becomes an Error and ends the import.
    tar::TarReader reader(
        [&input](char* buf, size_t n) -> size_t {
            try {
                return input.read(reinterpret_cast<uint8_t*>(buf), n);
            } catch (const OSError& e) {
                throw Error("reading the tar stream: " + std::string(e.what()));
            }
        },
        ignore_zeros);
    while (auto member = reader.next()) {
        check_signals();
        const tar::TarMember& m = *member;
        std::optional<char> status;
        // Tested before the type, because a sparse member in the pax format can carry the ordinary
        // regular-file type and would otherwise pass as a normal file.
        if (m.sparse) {
            // Sparse data would be stored as its raw encoding: refused. A pax
            // sparse member's real name is in a record of its own.
            const std::string* real_name = m.pax_value("GNU.sparse.name");
            archiver.print_warning("%s: Unsupported tarinfo type %s",
                                   {FmtArg(remove_surrogates(real_name ? *real_name : m.name)),
                                    FmtArg(repr_bytes(std::string(1, m.type)))});
            status = 'E';
        } else {
            // The S_IF argument supplies the file-type bits, which tar expresses by the member
            // type. A hard link has no file type of its own in tar and is given the regular one.
            switch (m.type) {
                // The one processor that also gets the reader: it has to take the member's data
                // from the stream here, before the next call of reader.next() moves on.
                case tar::REGTYPE: status = tfo.process_file(m, 'A', S_IFREG, reader); break;
                case tar::DIRTYPE: status = tfo.process_dir(m, 'd', S_IFDIR); break;
                case tar::SYMTYPE: status = tfo.process_symlink(m, 's', S_IFLNK); break;
                case tar::LNKTYPE: status = tfo.process_hardlink(m, 'h', S_IFREG); break;
                case tar::BLKTYPE: status = tfo.process_dev(m, 'b', S_IFBLK); break;
                case tar::CHRTYPE: status = tfo.process_dev(m, 'c', S_IFCHR); break;
                case tar::FIFOTYPE: status = tfo.process_fifo(m, 'f', S_IFIFO); break;
                default:
                    // An unknown type costs only this member: it is reported with status E and the
                    // loop goes on with the next one.
                    archiver.print_warning("%s: Unsupported tarinfo type %s",
                                           {FmtArg(remove_surrogates(m.name)), FmtArg(repr_bytes(std::string(1, m.type)))});
                    status = 'E';
            }
        }
        if (status) archiver.print_file_status(status, m.name);
    }
    // Only a warning, so what was read is still saved as an archive. A failure inside the reader
    // throws instead and prevents the save.
    if (reader.missing_end_marker())
        archiver.print_warning("The tar stream ended without its end-of-archive marker; it may be incomplete.");
}

}  // namespace

// The import counterpart of check_options_export_tar: it converts the options, discards them and
// touches neither the repository nor the tar file.
void check_options_import_tar(const Args& args) { (void)ImportTarOptions::from(args); }

// Opens the input, creates the archive, reads the stream, finishes the chunk work, merges the
// statistics and saves. An exception at an earlier step leaves the function before save, so no
// archive appears under the given name.
void do_import_tar(Archiver& archiver, Args& args) {
    const ImportTarOptions given = ImportTarOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.repository || !w.manifest || !w.cache)
        throw ProgrammingError("import-tar runs with an opened repository, manifest and cache");
    Manifest& manifest = *w.manifest;
    AdHocWithFilesCache& cache = *w.cache;

    archiver.output_list = given.output_list;
    archiver.output_filter = given.output_filter;
    const std::string& tarfile = given.tarfile;
    const std::optional<std::string> filter = tar_filter_of(given.tar_filter, tarfile, true);
    const bool ignore_zeros = given.ignore_zeros;
    const bool progress = given.progress;
    const bool iec = given.iec;
    const bool json = given.json;
    // JSON output is a form of the statistics, so --json alone is enough to get them.
    const bool stats_wanted = given.stats || json;
    const chunkers::ChunkerParams chunker_params = given.chunker_params.value_or(chunkers::CHUNKER_PARAMS);

    FdGuard file;
    if (tarfile == "-") {
        set_stdin_carries_data(true);
    } else {
        try {
            // Opened before the archive object is created, so a wrong file name ends the run
            // before any archive work starts.
            file.reset(os_open(O_RDONLY, tarfile));
        } catch (const OSError& e) {
            throw Error(std::string(e.what()));
        }
    }
    const int stream = tarfile == "-" ? 0 : file.get();

    // Both clocks are read at the same point: the wall time becomes the start of the archive,
    // while the monotonic one allows a duration that a clock adjustment cannot distort.
    const DateTime t0 = archive_ts_now();
    const double t0_monotonic = current_clock().monotonic();
    ArchiveOptions aopts;
    aopts.create = true;
    aopts.progress = progress;
    aopts.log_json = archiver.log_json;
    aopts.iec = iec;
    aopts.chunker_params = chunker_params;
    aopts.start = t0;
    aopts.start_monotonic = t0_monotonic;
    Archive archive(manifest, given.name, cache, aopts);

    AdHocProcessorCache pcache(cache, manifest.repo_objs());
    // Declared before chunks_processor, which keeps a pointer to it, so that the pool is destroyed
    // after its user.
    WorkerPool pool;
    ChunksProcessor chunks_processor(manifest.key(), pcache, &pool);
    ProcessorOptions popts;
    popts.show_progress = progress;
    popts.log_json = archiver.log_json;
    popts.iec = iec;
    // The first callback adds an item to the archive, the second prints a status. They hold
    // references to archive and archiver, which both outlive tfo.
    TarfileObjectProcessors tfo(
        manifest.key(), [&archive](Item& item, Statistics& stats) { archive.add_item(item, true, &stats); },
        chunks_processor, chunker_params, popts,
        [&archiver](std::optional<char> status, std::string_view path) { archiver.print_file_status(status, path); });

    // The archive is saved only once the filter has ended well: a failed
    // decompressor may have given a stream that merely looks complete.
    create_filter_process(filter.value_or(""), stream, /*stream_close=*/false, /*inbound=*/true,
                          [&](int fd) { import_members(archiver, tfo, fd, ignore_zeros); });
    file.reset();
    // Has to come before the statistics are merged and the archive is saved, so that work handed
    // to the pool is missing from neither.
    chunks_processor.finish();

    if (progress) archive.stats().show_progress(nullptr, true);
    // The processors count into Statistics of their own, which are added once, here. The byte
    // counters below are assigned instead, because the repository already keeps them as totals.
    archive.stats() += tfo.stats();
    archive.stats().rx_bytes = w.repository->rx_bytes();
    archive.stats().tx_bytes = w.repository->tx_bytes();
    // The last chance to notice an interrupt that did not end the reading by an exception; after
    // this the archive is saved.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
    archive.save(std::nullopt, given.comment.value_or(""), given.timestamp);
    // Comes after the save, so that the figures describe the finished archive.
    if (stats_wanted) {
        if (json) {
            Json extra = Json::obj({{"archive", archive.info().to_json()}});
            json_print(basic_json_data(manifest_json(manifest), cache.path(), std::move(extra)));
        } else {
            archive.log_summary();
        }
    }
}

}  // namespace vesk::archiver
