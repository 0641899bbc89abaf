/*
 * Changes the tag set of one named archive or of a filtered selection. do_tag first checks all
 * given tags, then fixes the list of archives, and for each one loads it, computes the new set in
 * the order set, add, remove, and stores it as metadata. Storing can give the archive a new id, in
 * which case the entry under the old id is deleted afterwards. Each archive handled this way is
 * reported with both ids and its resulting tags.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/archive.h"
#include "vesk/archiver/archiver.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/constants.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

bool is_special(std::string_view tag) { return tag.starts_with("@"); }

// The tags of one option, empty ones dropped; nothing when not given.
std::optional<std::set<std::string>> tags_of(const argparse::ArgValue& given) {
    // Three results are possible: nullopt when the option was not given, an empty set when it held
    // nothing but empty strings, and otherwise the distinct tags. do_tag replaces tags with --set
    // only in the last case.
    if (given.is_none()) return std::nullopt;
    std::set<std::string> tags;
    for (const auto& t : given.as_list())
        if (!t.empty()) tags.insert(t);
    return tags;
}

// The options of tag.
struct TagOptions {
    std::optional<std::set<std::string>> set_tags, add_tags, remove_tags;
    ArchiveFilterArgs filters;  // with NAME
    static TagOptions from(const Args& args) {
        return {tags_of(args.at("set_tags")), tags_of(args.at("add_tags")), tags_of(args.at("remove_tags")),
                ArchiveFilterArgs::from(args)};
    }
};

// The set is iterated in sorted order, so the same tags give the same text: "b" and "a" become
// "a,b", and an empty set becomes an empty string.
std::string joined(const std::set<std::string>& tags) {
    std::string out;
    for (const auto& t : tags) {
        if (!out.empty()) out += ',';
        out += t;
    }
    return out;
}

}  // namespace

void build_parser_tag(ArgumentParser& p) {
    p.description = "Manage tags.";
    p.epilog = R"(Manage archive tags.

Vesk archives can have a set of tags which can be used for matching archives.

You can set the tags to a specific set of tags or you can add or remove
tags from the current set of tags.

User defined tags must not start with ``@`` because such tags are reserved
for system tags:

- ``@PROT``: protects archives against archive deletion or pruning.

Note that ``--set`` replaces the whole tag set: to keep a special tag that is
already present, give it again with ``--set``.
)";
    p.add_argument("--set").dest("set_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("set tags (can be given multiple times)");
    p.add_argument("--add").dest("add_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("add tags (can be given multiple times)");
    p.add_argument("--remove").dest("remove_tags").metavar("TAG").type(argtypes::tag_validator()).append()
        .help("remove tags (can be given multiple times)");
    define_archive_filters_group(p);
    p.add_argument("name").metavar("NAME").nargs(argparse::Nargs::optional())
        .type(argtypes::archivename_validator()).help("specify the archive name");
}

void check_options_tag(const Args& args) { (void)TagOptions::from(args); }

void do_tag(Archiver& archiver, Args& args) {
    const TagOptions o = TagOptions::from(args);
    Wrapped w = wrapped(args);
    if (!w.manifest || !w.cache) throw ProgrammingError("tag: needs the manifest and the cache");
    Manifest& manifest = *w.manifest;
    const std::optional<std::set<std::string>>& set_tags = o.set_tags;
    const std::optional<std::set<std::string>>& add_tags = o.add_tags;
    const std::optional<std::set<std::string>>& remove_tags = o.remove_tags;

    // Checked before anything changes, so a typo does not leave half of the
    // selection tagged.
    for (const auto* given : {&set_tags, &add_tags, &remove_tags}) {
        // The loop runs over pointers to optionals, so one star reaches the optional and two reach
        // the set. The first has to be tested before the second is used.
        if (!*given) continue;
        for (const auto& t : **given)
            if (is_special(t) && t != SPECIAL_TAG_PROT) throw Error("Unknown special tags given.");
    }

    // With a name, get_one supplies the single archive and the other filters are not consulted
    // here. Without one, the filters decide, and an empty selection simply makes the loop below do
    // nothing.
    const std::optional<std::string>& name = o.filters.name;
    std::vector<ArchiveInfo> archives;
    if (name)
        archives.push_back(manifest.archives().get_one({*name}));
    else
        archives = list_considering(manifest.archives(), o.filters);

    // The selection is a separate list taken before any change, so entries added or deleted while
    // tagging do not alter which archives are visited. The index also supplies the position in the
    // warning, such as "(2/5)".
    const size_t count = archives.size();
    for (size_t i = 0; i < count; ++i) {
        const ArchiveInfo& info = archives[i];
        // Declared outside the try block so that the archive stays alive for the rest of the
        // iteration, while the handler covers nothing but the loading.
        std::unique_ptr<Archive> loaded;
        try {
            loaded = std::make_unique<Archive>(manifest, to_chunk_id(info.id), *w.cache);
        } catch (const Archive::DoesNotExist&) {
            // A directory entry whose metadata is gone (listed as
            // "archive-does-not-exist"): nothing to tag there, but the
            // other archives still get their tags. The one archive named
            // is an error.
            if (name) throw;
            archiver.print_warning("Archive %s has no metadata, not tagged (%d/%d).",
                                   {FmtArg(bin_to_hex(info.id)), FmtArg(static_cast<int64_t>(i + 1)),
                                    FmtArg(static_cast<int64_t>(count))});
            continue;
        }
        Archive& archive = *loaded;
        std::set<std::string> tags = archive.tags();
        // Replacing the set must not drop a special tag by accident: it
        // takes effect only when it repeats every one already there.
        if (set_tags && !set_tags->empty()) {
            // For example, an archive tagged "@PROT" and "old" stays unchanged by --set new,
            // whereas --set new --set @PROT turns its tags into "@PROT" and "new". An archive
            // without special tags passes at once.
            bool keeps_special = std::all_of(tags.begin(), tags.end(), [&](const std::string& t) {
                return !is_special(t) || set_tags->contains(t);
            });
            if (keeps_special) tags = *set_tags;
        }
        // Adding comes before removing, so a tag given to both options ends up removed. The guard
        // above covers replacement alone: --remove @PROT does take the protection away.
        if (add_tags) tags.insert(add_tags->begin(), add_tags->end());
        if (remove_tags)
            for (const auto& t : *remove_tags) tags.erase(t);

        // Copied before set_meta, because afterwards archive.id() may return the new id.
        const ChunkId old_id = archive.id();
        msgpack::Array value;
        for (const auto& t : tags) value.push_back(msgpack::Value::str(t));
        archive.set_meta("tags", msgpack::Value(std::move(value)));
        // The comparison is essential: if the id did not change, deleting the old id would remove
        // the archive's current entry. Deleting after set_meta also means that a failure while
        // storing leaves the old entry in place.
        if (archive.id() != old_id) manifest.archives().delete_by_id(id_bytes(old_id));
        // Both ids are cut to 8 characters, giving a line such as "id: 1a2b3c4d -> 5e6f7a8b, tags:
        // @PROT,new."
        write_stdout("id: " + id_hex(old_id).substr(0, 8) + " -> " +
                     id_hex(archive.id()).substr(0, 8) + ", tags: " + joined(tags) + ".\n");
    }
}

}  // namespace vesk::archiver
