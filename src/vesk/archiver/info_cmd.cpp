/*
 * Defines the info command: its arguments, its option check and the run that shows archive
 * details. do_info settles which archives to show, opens each one against the manifest and the
 * cache, and turns its info record into either a text block or a JSON object. Text is written
 * archive by archive, while JSON objects are collected and printed as one document after the loop.
 * InfoOptions is the single reader of the parsed arguments, so the option check and the run see
 * the same values.
 */
#include "vesk/archiver/commands.h"

#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/sizes.h"
#include "vesk/helpers/time.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

// The info record in JSON, with archived text in its JSON-safe form ("?"
// for undecodable bytes and a "_b64" member with the exact bytes).
Json info_json(const ArchiveInfoRecord& r) {
    // The order matters: to_json lays down the whole record first, then the updates put the
    // JSON-safe text forms over it.
    Json j = r.to_json();
    j.update(text_to_json("name", r.name));
    j.update(text_to_json("command_line", r.command_line));
    // Name and command line get the JSON-safe form in every record, these four only when the
    // record is marked as stored.
    if (r.stored) {
        // The pairs hold pointers because elements of an initializer list are const and would
        // otherwise copy each string; they point into r, which outlives the loop.
        for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"cwd", &r.cwd},
                                  {"hostname", &r.hostname},
                                  {"username", &r.username},
                                  {"comment", &r.comment}})
            j.update(text_to_json(key, *value));
    }
    return j;
}

// The text block of one archive, one line each, archived text escaped.
std::string info_text(const ArchiveInfoRecord& r, bool iec) {
    std::string tags;
    for (const auto& t : r.tags) {
        // The comma depends on text already being there: tags a and b give "a,b", and no tags
        // leave the value after "Tags: " empty.
        if (!tags.empty()) tags.push_back(',');
        tags += t;
    }
    auto e = [](const std::string& text) { return escape_control_chars(text); };
    std::string out;
    out += "Archive name: " + e(r.name) + "\n";
    out += "Archive fingerprint: " + r.id + "\n";
    out += "Comment: " + e(r.comment) + "\n";
    out += "Hostname: " + e(r.hostname) + "\n";
    out += "Username: " + e(r.username) + "\n";
    out += "Tags: " + e(tags) + "\n";
    out += "Time (start): " + format_time(r.start.ts()) + "\n";
    out += "Time (end): " + format_time(r.end.ts()) + "\n";
    out += "Duration: " + format_timedelta(r.duration) + "\n";
    out += "Command line: " + e(r.command_line) + "\n";
    out += "Working Directory: " + e(r.cwd) + "\n";
    out += "Number of files: " + std::to_string(r.stats.nfiles) + "\n";
    // The cast to double is exact up to 2^53 bytes; beyond that the printed size may be rounded.
    out += "Original size: " + format_file_size(static_cast<double>(r.stats.original_size.value), 2, false, iec) +
           "\n";
    return out;
}

// The options of info.
struct InfoOptions {
    bool iec = false;
    bool json = false;
    ArchiveFilterArgs filters;  // with NAME
    static InfoOptions from(const Args& args) {
        // The values fill the fields in declaration order. iec and json are both bool, so swapping
        // them here or above would still compile and quietly exchange their meaning.
        return {args.get_bool("iec"), args.get_bool("json"), ArchiveFilterArgs::from(args)};
    }
};

}  // namespace

void build_parser_info(ArgumentParser& p) {
    p.description = "Show archive details such as disk space used";
    p.epilog = R"(Shows the details of one archive given by NAME, or of the archives that the
archive filters select: name, id, comment, host, user, tags, times, the
command line, working directory, number of files and original size.

Deduplicated sizes do not add up: what a single archive alone takes in the
repository counts only the chunks no other archive shares, while the
repository's total counts every chunk it holds once.
)";
    p.add_argument("--json").dest("json").store_true().help("format output as JSON");
    define_archive_filters_group(p);
    // NAME is optional: when it is left out, the archive filters decide what is shown.
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("the archive to show");
}

// Reads the options only for the errors this may raise; the result is dropped.
void check_options_info(const Args& args) { (void)InfoOptions::from(args); }

void do_info(Archiver&, Args& args) {
    const InfoOptions o = InfoOptions::from(args);
    Wrapped w = wrapped(args);
    // A missing manifest or cache means the command was set up wrongly, not that the user typed
    // something wrong, hence a ProgrammingError.
    if (!w.manifest || !w.cache) throw ProgrammingError("info: needs the manifest and the cache");
    Manifest& manifest = *w.manifest;
    const bool iec = o.iec;
    const bool json = o.json;

    std::vector<ArchiveInfo> archives;
    // NAME takes precedence: when it is given, the other filters are not consulted and exactly one
    // archive is looked up.
    if (o.filters.name)
        archives.push_back(manifest.archives().get_one({*o.filters.name}));
    else
        archives = list_considering(manifest.archives(), o.filters);

    Json records = Json::array();
    bool first = true;
    for (const auto& info : archives) {
        // Built anew for each archive, because the options are moved into the Archive below.
        ArchiveOptions opts;
        opts.iec = iec;
        Archive archive(manifest, to_chunk_id(info.id), *w.cache, std::move(opts));
        ArchiveInfoRecord record = archive.info();
        if (json) {
            records.push_back(info_json(record));
            continue;
        }
        // an empty line between two archives, none after the last
        if (!first) write_stdout("\n");
        write_stdout(info_text(record, iec));
        first = false;
    }
    // Printed once after the loop so that the output is a single JSON document. When the filters
    // select nothing, "archives" is an empty array, whereas text mode prints nothing.
    if (json)
        json_print(basic_json_data(manifest_json(manifest), w.cache->path(), Json::obj({{"archives", std::move(records)}})));
}

}  // namespace vesk::archiver
