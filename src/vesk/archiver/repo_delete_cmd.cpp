/*
 * Removes up to three things: the repository itself, its local security records and its local
 * cache. do_repo_delete turns the arguments into RepoDeleteOptions, rejects a repository whose id
 * is not 32 bytes long, and then, unless only the cache is to go or force was given, asks a
 * question that deletion_question builds and confirmed judges. The order matters: the question
 * comes first, then the repository, the security records and the cache, so a refusal or a manifest
 * that fails to load leaves everything in place. A dry run takes the same path, question included,
 * but logs what would happen where the destroying calls would be made.
 */
#include "vesk/archiver/commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/yes_no.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

auto repo_delete_cmd_logger = create_logger("vesk.archiver.repo_delete_cmd");

// The question shown before anything is deleted: what the repository holds
// as far as its manifest tells (loading it asks for the passphrase where the
// key needs one; any failure but a missing manifest ends the command here).
std::string deletion_question(RepositoryBase& repository, bool output_list) {
    // Stays null when the repository has no manifest. Both tests below rely on that to choose
    // between an exact archive count and the vaguer wording.
    std::unique_ptr<Manifest> manifest;
    try {
        manifest = Manifest::load(repository, Manifest::NO_OPERATION_CHECK);
    } catch (const NoManifestError&) {
    }
    std::vector<std::string> lines;
    if (manifest)
        lines.push_back(format(
            "You requested to DELETE the following repository completely *including* {} archives it contains:",
            {FmtArg(manifest->archives().count())}));
    else
        lines.push_back("You requested to DELETE the following repository completely *including* all archives it "
                        "may contain:");
    lines.emplace_back(DASHES);
    lines.push_back("Repository ID: " + repository.id_str());
    lines.push_back("Location: " + repository.location().canonical_path());
    if (output_list) {
        lines.emplace_back("");
        lines.emplace_back("Archives:");
        if (manifest) {
            // Sorted by the "ts" key, so the archives appear in the order of their timestamps.
            ListOptions by_time;
            by_time.sort_by = {"ts"};
            std::vector<ArchiveInfo> archives = manifest->archives().list(by_time);
            for (const ArchiveInfo& info : archives) lines.push_back(format_archive(info.name, info.ts, info.id));
            // Without this line an empty repository would show the "Archives:" heading with
            // nothing under it.
            if (archives.empty()) lines.emplace_back("This repository does not appear to have any archives.");
        } else {
            lines.emplace_back(
                "This repository seems to have no manifest, so we cannot tell anything about its contents.");
        }
    }
    lines.emplace_back(DASHES);
    lines.emplace_back("Type 'YES' if you understand this and want to continue: ");
    std::string msg;
    // The newline goes between lines and not after the last one, so the message ends in "continue:
    // " with no line break of its own.
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) msg += "\n";
        msg += lines[i];
    }
    return msg;
}

// Asked once, accepted only by the exact answer "YES" (typed, or the value
// of VESK_DELETE_I_KNOW_WHAT_I_AM_DOING). A no or the end of input prints
// "Aborting.", a default answer refuses silently, anything else is invalid.
bool confirmed(const std::string& question) {
    YesOptions o;
    o.msg = question;
    o.truish = {"YES"};
    o.false_msg = "Aborting.";
    o.invalid_msg = "Invalid answer, aborting.";
    // With retry off, a mistyped answer such as "yes" ends the command instead of asking again.
    o.retry = false;
    o.default_value = false;
    o.env_var_override = "VESK_DELETE_I_KNOW_WHAT_I_AM_DOING";
    o.eof_msg = "Aborting.";
    // The question goes to stderr, which keeps it out of redirected standard output.
    o.ofile = write_stderr;
    return yes(o);
}

}  // namespace

void build_parser_repo_delete(ArgumentParser& p) {
    p.description = "Deletes a repository.";
    p.epilog = R"(This command deletes the complete repository.

When you delete a complete repository, the security info and local cache for it
(if any) are also deleted. Alternatively, you can delete just the local cache
with the ``--cache-only`` option, or keep the security info with the
``--keep-security-info`` option.

Always first use ``--dry-run --list`` to see what would be deleted.
)";
    // The dest names given here are the keys that RepoDeleteOptions::from looks up, so a rename
    // has to be made in both places.
    p.add_argument("-n", "--dry-run").dest("dry_run").store_true().help("do not change the repository");
    p.add_argument("--list").dest("output_list").store_true().help("output a verbose list of archives");
    p.add_argument("--force").dest("forced").count()
        .help("force deletion of corrupted archives, use --force --force in case --force does not work.");
    p.add_argument("--cache-only").dest("cache_only").store_true()
        .help("delete only the local cache for the given repository");
    p.add_argument("--keep-security-info").dest("keep_security_info").store_true()
        .help("keep the local security info when deleting a repository");
}

namespace {

struct RepoDeleteOptions {
    bool output_list = false;
    bool dry_run = false;
    bool cache_only = false;
    bool forced = false;  // -f given at least once
    bool keep_security_info = false;
    // The values are matched to the members by position. As all five are bool, a changed member
    // order would still compile and silently swap options. The force count becomes a flag: absent
    // counts as 0 and gives false, while 1 or 2 gives true.
    static RepoDeleteOptions from(const Args& args) {
        return {args.get_bool("output_list"), args.get_bool("dry_run"), args.get_bool("cache_only"),
                args.get_opt_int("forced").value_or(0) != 0, args.get_bool("keep_security_info")};
    }
};

}  // namespace

// Runs the same conversion as the command and drops the result, so an option that cannot be read
// fails here without a repository being touched.
void check_options_repo_delete(const Args& args) { (void)RepoDeleteOptions::from(args); }

void do_repo_delete(Archiver&, Args& args) {
    const RepoDeleteOptions o = RepoDeleteOptions::from(args);
    RepositoryBase& repository = *wrapped(args).repository;
    // The cache and security directories are found by the repository id;
    // without one they would be the roots that hold every repository's.
    if (repository.id().size() != 32) throw Error("The repository has no valid id; nothing was deleted.");
    const bool output_list = o.output_list;
    const bool dry_run = o.dry_run;
    if (!o.cache_only) {
        // Nothing is deleted before the question is answered.
        if (!o.forced && !confirmed(deletion_question(repository, output_list)))
            throw CancelledByUser();
        const bool keep_security_info = o.keep_security_info;
        if (!dry_run) {
            // The repository object is still needed after this call: SecurityManager::destroy and
            // Cache::destroy both take it as their argument. If destroy() throws, neither of them
            // runs, and the local records stay beside a repository that may still exist.
            repository.destroy();
            repo_delete_cmd_logger.info("Repository deleted.");
            if (!keep_security_info) SecurityManager::destroy(repository);
        } else {
            repo_delete_cmd_logger.info("Would delete repository.");
            repo_delete_cmd_logger.info(keep_security_info ? "Would keep security info." : "Would delete security info.");
        }
    }
    // Reached in every mode that was not refused. With cache_only this is the sole deletion, and
    // it happens without a question.
    if (!dry_run) {
        Cache::destroy(repository);
        repo_delete_cmd_logger.info("Cache deleted.");
    } else {
        repo_delete_cmd_logger.info("Would delete cache.");
    }
}

}  // namespace vesk::archiver
