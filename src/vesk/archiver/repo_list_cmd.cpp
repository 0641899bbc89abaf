/*
 * Prints the archives of a repository, as text lines or as one JSON document. do_repo_list settles
 * on a line format, builds an ArchiveFormatter over a loader for the manifest, lets
 * list_considering apply the filters, and passes the resulting archives to the formatter one at a
 * time. Text is written as soon as each archive is formatted, while JSON is collected in full and
 * printed once.
 */
#include "vesk/archiver/commands.h"

#include <optional>
#include <string>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

namespace {

constexpr std::string_view REPO_LIST_SHORT_FORMAT = "{id}{NL}";
// A precision cuts and a width pads: "{id:.8}" shows the first 8 characters of the id, while
// "{archive:<15}" fills a short name up to 15 but leaves a name of 20 whole, which pushes the
// later columns right. The help text of --format repeats this string by hand, so the two have to
// be changed together.
constexpr std::string_view REPO_LIST_DEFAULT_FORMAT =
    "{id:.8}  {time}  {archive:<15}  {tags:<10}  {username:<10}  {hostname:<10}  {comment:.40}{NL}";

constexpr const char* repo_list_epilog_head = R"(Lists the archives of a repository, one line each, as the archive filters
select and sort them (by time unless --sort-by says otherwise).

Line formats
++++++++++++

A format is text with fields in braces, ``{key}`` or ``{key:spec}``; ``{{``
and ``}}`` stand for braces. The spec pads, aligns and cuts as usual, for
example ``{archive:<36} {time} [{id}]{NL}`` or ``{id:.8} {comment:.40}{NL}``.
Timestamp keys (start, time, end) take a strftime pattern as their spec and
cannot be padded. Keys other than archive, name, id, start and time read the
archive's metadata. Control characters in archived text are shown escaped;
the JSON form carries it exactly.

Keys:

)";

// The options of repo-list.
struct RepoListOptions {
    std::optional<std::string> format;
    bool short_ = false;
    bool json = false;
    bool iec = false;
    ArchiveFilterArgs filters;
    // Matched to the members by position, so short, json and iec have to keep the same order in
    // both places.
    static RepoListOptions from(const Args& args) {
        return {args.get_opt_str("format"), args.get_bool("short"), args.get_bool("json"), args.get_bool("iec"),
                ArchiveFilterArgs::from(args)};
    }
};

}  // namespace

void build_parser_repo_list(ArgumentParser& p) {
    p.description = "List the archives contained in a repository.";
    // The key list is appended from the formatters themselves, so the help follows the keys they
    // describe.
    p.epilog = std::string(repo_list_epilog_head) + BaseFormatter::keys_help() + ArchiveFormatter::keys_help();
    p.add_argument("--short").dest("short").store_true().help("print only the archive ids (format \"{id}{NL}\")");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("the line format (default: \"{id:.8}  {time}  {archive:<15}  {tags:<10}  "
              "{username:<10}  {hostname:<10}  {comment:.40}{NL}\")");
    p.add_argument("--json").dest("json").store_true()
        .help("one JSON document instead of text lines; keys that --format names are added to the keys every "
              "archive has");
    define_archive_filters_group(p, true, true, true, true, /*deleted=*/true);
}

void check_options_repo_list(const Args& args) { (void)RepoListOptions::from(args); }

void do_repo_list(Archiver&, Args& args) {
    const RepoListOptions o = RepoListOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest) throw ProgrammingError("repo-list: needs the manifest");
    Manifest& manifest = *w.manifest;

    // The candidates are the --format value, the --short format, the environment variable named
    // here and the default. The result matters for JSON too, because the same formatter produces
    // the item data there.
    const std::string format =
        select_format(o.format, o.short_,
                      REPO_LIST_SHORT_FORMAT, "VESK_RLIST_FORMAT", REPO_LIST_DEFAULT_FORMAT);
    const bool json = o.json;
    // The loader receives the same deleted flag that list_considering finds in the filters, so
    // that listing and loading agree on which archives are meant.
    ArchiveFormatter formatter(format, archive_loader(manifest, o.iec, o.filters.list.deleted));

    std::vector<ArchiveInfo> archives = list_considering(manifest.archives(), o.filters);
    if (json) {
        // Starts as an array, so an empty selection still gives an "archives" key with an empty
        // list.
        Json list = Json::array();
        for (const auto& info : archives) list.push_back(formatter.get_item_data(info, true).to_json());
        json_print(basic_json_data(manifest_json(manifest), std::nullopt, Json::obj({{"archives", std::move(list)}})));
        return;
    }
    for (const auto& info : archives) {
        write_stdout(formatter.format_item(info));
        // Once the reader has gone, as when the output is piped into head, the remaining archives
        // are not formatted. The test follows the write because the write is what can discover the
        // closed pipe.
        if (stdout_wrapper().closed()) return;
    }
}

}  // namespace vesk::archiver
