#include "vesk/archiver/repo_list_cmd.h"

#include <string>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/misc.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

namespace {

constexpr std::string_view REPO_LIST_SHORT_FORMAT = "{id}{NL}";
constexpr std::string_view REPO_LIST_DEFAULT_FORMAT =
    "{id:.8}  {time}  {archive:<15}  {tags:<10}  {username:<10}  {hostname:<10}  {comment:.40}{NL}";

bool flag(const Args& args, std::string_view name) { return args.has(name) && args.get_bool(name); }

constexpr const char* repo_list_epilog_head = R"(This command lists the archives contained in a repository.

The FORMAT specifier syntax
+++++++++++++++++++++++++++

The ``--format`` option uses Python's format string syntax, for example
``{archive:<36} {time} [{id}]{NL}``. Timestamp columns other than the iso ones
take a strftime pattern as their spec and cannot be padded.

Available keys:

)";

}  // namespace

void build_parser_repo_list(ArgumentParser& p) {
    p.description = "List the archives contained in a repository.";
    p.epilog = std::string(repo_list_epilog_head) + BaseFormatter::keys_help() + ArchiveFormatter::keys_help();
    p.add_argument("--short").dest("short").store_true().help("only print the archive IDs, nothing else");
    p.add_argument("--format").dest("format").metavar("FORMAT").highlander()
        .help("specify format for archive listing (default: \"{id:.8}  {time}  {archive:<15}  {tags:<10}  "
              "{username:<10}  {hostname:<10}  {comment:.40}{NL}\")");
    p.add_argument("--json").dest("json").store_true()
        .help("Format output as JSON. The form of ``--format`` is ignored, but keys used in it are added to the "
              "JSON output. Some keys are always present. Note: JSON can only represent text.");
    define_archive_filters_group(p, true, true, true, true, /*deleted=*/true);
}

void do_repo_list(Archiver&, Args& args) {
    Wrapped w = wrapped(args);
    if (!w.manifest) throw std::logic_error("repo-list: needs the manifest");
    Manifest& manifest = *w.manifest;

    const std::string format =
        select_format(args.has("format") ? args.get_opt_str("format") : std::nullopt, flag(args, "short"),
                      REPO_LIST_SHORT_FORMAT, "VESK_RLIST_FORMAT", REPO_LIST_DEFAULT_FORMAT);
    const bool json = flag(args, "json");
    ArchiveFormatter formatter(format, manifest, flag(args, "iec"), flag(args, "deleted"));

    std::vector<ArchiveInfo> archives = manifest.archives().list_considering(args);
    if (json) {
        Json list = Json::array();
        for (const auto& info : archives) list.push_back(formatter.get_item_data(info, true).to_json());
        json_print(basic_json_data(manifest_json(manifest), std::nullopt, Json::obj({{"archives", std::move(list)}})));
        return;
    }
    for (const auto& info : archives) {
        write_stdout(formatter.format_item(info));
        if (stdout_wrapper().closed()) return;
    }
}

}  // namespace vesk::archiver
