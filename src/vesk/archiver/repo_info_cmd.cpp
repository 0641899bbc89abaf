/*
 * Prints what is known about one repository, either as JSON or as labelled text lines.
 * do_repo_info takes the opened manifest, cache and repository from the wrapper, derives the
 * shared manifest_json data once, and then branches on the json option.
 */
#include "vesk/archiver/commands.h"

#include <string>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/crypto/key.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

// The key modes that authenticate but do not encrypt, and the one that does
// neither.
bool encrypts(const KeyBase& key) {
    // Decided by the name alone: a name that is not one of these three counts as encrypting. A new
    // key mode that does not encrypt therefore has to be added here, or it would be reported as
    // "Encrypted: Yes".
    std::string_view name = key.NAME();
    return name != "plaintext" && name != "authenticated" && name != "authenticated BLAKE2b";
}

struct RepoInfoOptions {
    bool json = false;
    static RepoInfoOptions from(const Args& args) { return {args.get_bool("json")}; }
};

}  // namespace

void build_parser_repo_info(ArgumentParser& p) {
    p.description = "Show repository information.";
    p.epilog = "Shows the repository's id, location, version, encryption, and where its security records and cache "
                "are kept.\n";
    p.add_argument("--json").dest("json").store_true().help("format output as JSON");
}

void check_options_repo_info(const Args& args) { (void)RepoInfoOptions::from(args); }

void do_repo_info(Archiver&, Args& args) {
    const RepoInfoOptions o = RepoInfoOptions::from(args);
    Wrapped w = wrapped(args);
    // The cache is required even though nothing is read from its contents here: it supplies its
    // own path and, through its security manager, the security directory.
    if (!w.manifest || !w.cache || !w.repository) throw ProgrammingError("repo-info: needs the manifest and the cache");
    Manifest& manifest = *w.manifest;
    RepositoryBase& repository = *w.repository;
    const std::string& security_dir = w.cache->security_manager().dir();
    const ManifestJson mj = manifest_json(manifest);

    if (o.json) {
        // The strings are passed on unescaped here; escape_control_chars is applied in the text
        // form, where a control character in a path could upset the terminal.
        json_print(basic_json_data(mj, w.cache->path(), Json::obj({{"security_dir", Json(security_dir)}})));
        return;
    }
    const KeyBase& key = manifest.key();
    std::string out;
    out += "Repository ID: " + repository.id_str() + "\n";
    // the canonical location, with any secret it might carry redacted
    out += "Location: " + escape_control_chars(mj.location) + "\n";
    out += "Repository version: " + std::to_string(repository.version()) + "\n";
    if (encrypts(key))
        out += "Encrypted: Yes (" + std::string(key.NAME()) + ")\n";
    else
        out += "Encrypted: No\n";
    // Shown for keys whose name starts with "key file" and which have a target set. The second
    // test also guards the dereference that follows.
    if (key.NAME().starts_with("key file") && key.target) out += "Key file: " + escape_control_chars(*key.target) + "\n";
    out += "Security directory: " + escape_control_chars(security_dir) + "\n";
    out += "Cache: " + escape_control_chars(w.cache->path()) + "\n";
    out += "\n";
    write_stdout(out);
}

}  // namespace vesk::archiver
