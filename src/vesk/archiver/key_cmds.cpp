/*
 * Implements the key commands: export, import, change of passphrase and change of location. Each
 * run gets its objects through wrapped() and leaves the storage work to a helper: KeyManager for
 * export and import, FlexiKey for the two changes. Export and import need only the repository,
 * while the changes act on the key the loaded manifest holds. The change of location depends on
 * its order: save the new key, read it back, switch manifest and cache over, and only then remove
 * the old key.
 */
#include "vesk/archiver/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "vesk/archiver/archiver.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/crypto/keymanager.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fs.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"
#include "vesk/repository.h"

namespace vesk::archiver {

namespace {

auto key_cmds_logger = create_logger("vesk.archiver.key_cmds");

// Fetches the repository for the commands that need nothing else; command only names the caller in
// the error. The returned reference outlives the local Wrapped, so the repository must be owned
// elsewhere.
RepositoryBase& repository_of(Args& args, std::string_view command) {
    Wrapped w = wrapped(args);
    if (!w.repository) throw ProgrammingError(std::string(command) + ": needs the repository");
    return *w.repository;
}

// The twin of a key mode at the other location, or nothing when the mode
// has none (the location cannot change).
const KeyKind* other_location(const KeyKind& kind, std::string_view to) {
    namespace K = key_kinds;
    // The members must be references: the search below compares addresses, and copies held in the
    // table would never match the kind passed in.
    struct Twin {
        const KeyKind& repokey;
        const KeyKind& keyfile;
    };
    // One row per pair of modes that differ only in where the key is kept. A mode without a row
    // here cannot change its location, so a new pair has to be added to this table.
    const Twin twins[] = {{K::AESOCBRepoKey, K::AESOCBKeyfileKey},
                          {K::CHPORepoKey, K::CHPOKeyfileKey},
                          {K::Blake2AESOCBRepoKey, K::Blake2AESOCBKeyfileKey},
                          {K::Blake2CHPORepoKey, K::Blake2CHPOKeyfileKey}};
    for (const Twin& t : twins) {
        // A match needs both the wanted location and a kind now at the other one. For example,
        // AESOCBRepoKey with "keyfile" hits the first row and gives AESOCBKeyfileKey, while
        // AESOCBRepoKey with "repokey" matches no row, as that key is already in the repository.
        if (to == "keyfile" && &kind == &t.repokey) return &t.keyfile;
        if (to == "repokey" && &kind == &t.keyfile) return &t.repokey;
    }
    // Stands for both cases, already at the wanted location and no twin at all; the caller answers
    // them with one message.
    return nullptr;
}

// Where a key is, as the messages show it.
std::string key_location(const KeyBase& key, FlexiKey& storage) {
    // A key stored in the repository is shown by the repository's location; other keys by their
    // own target, or as empty text if none is set.
    if (key.STORAGE() == KeyBlobStorage::REPO) return storage.canonical_location();
    return key.target.value_or("");
}

// The options of key export.
struct KeyExportOptions {
    std::optional<std::string> path;
    bool paper = false;
    bool qr = false;
    static KeyExportOptions from(const Args& args) {
        // Filled in declaration order; paper and qr are both bool, so a swap would go unnoticed by
        // the compiler. The option --qr-html arrives under the name "qr".
        return {args.get_opt_str("path"), args.get_bool("paper"), args.get_bool("qr")};
    }
};

// The options of key import.
struct KeyImportOptions {
    std::optional<std::string> path;
    bool paper = false;
    static KeyImportOptions from(const Args& args) { return {args.get_opt_str("path"), args.get_bool("paper")}; }
};

// The options of key change-location.
struct ChangeLocationOptions {
    // The wanted location, "repokey" or "keyfile", not the full name of a key mode.
    std::string key_mode;
    bool keep = false;
    static ChangeLocationOptions from(const Args& args) { return {args.get_str("key_mode"), args.get_bool("keep")}; }
};

}  // namespace

void build_parser_key_export(ArgumentParser& p) {
    p.description = "Exports the repository key for backup.";
    p.epilog = R"(If repository encryption is used, the repository is inaccessible
without the key. This command allows one to back up this essential key.
Note that the backup produced does not include the passphrase itself
(i.e. the exported key stays encrypted). In order to regain access to a
repository, one needs both the exported key and the original passphrase.

There are three backup formats. The normal backup format is suitable for
digital storage as a file. The ``--paper`` backup format is optimized
for printing and typing in while importing, with per line checks to
reduce problems with manual input. The ``--qr-html`` creates a printable
HTML template with a QR code and a copy of the ``--paper``-formatted key.

For repositories using keyfile encryption the key is saved locally
on the system that is capable of doing backups. To guard against loss
of this key, the key needs to be backed up independently of the main
data backup.

For repositories using the repokey encryption the key is saved in the
repository. To guard against loss of the repository, exporting the key
is still advisable.
)";
    p.add_argument("path").metavar("PATH").nargs(argparse::Nargs::optional()).help("where to store the backup");
    p.add_argument("--paper").dest("paper").store_true()
        .help("Create an export suitable for printing and later type-in");
    p.add_argument("--qr-html").dest("qr").store_true()
        .help("Create an HTML file suitable for printing and later type-in or QR scan");
}

// Builds the options and drops them, so that only errors in reading them count.
void check_options_key_export(const Args& args) { (void)KeyExportOptions::from(args); }

void do_key_export(Archiver&, Args& args) {
    const KeyExportOptions o = KeyExportOptions::from(args);
    KeyManager manager(repository_of(args, "key export"));
    // Must come before the exports below, which work on the key blob held by the manager.
    manager.load_keyblob();
    const std::optional<std::string>& path = o.path;
    // GCC 12 reports an overlapping copy inside std::string's inlined code here
    // (-Wrestrict): there is none, and GCC 13 no longer says so.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    // Built ahead because two places throw it: the check before the export and the handler for a
    // directory noticed only while writing.
    const std::string not_a_file = "'" + path.value_or("") + "' must be a file, not a directory";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // Catches a directory before anything is written. "-" is exempt from the check and is handed
    // on unchanged, as is a missing path.
    if (path && *path != "-" && is_dir(*path)) throw CommandError(not_a_file);
    try {
        // The parser accepts --paper and --qr-html together; in that case --paper wins.
        if (o.paper)
            manager.export_paperkey(path);
        else if (o.qr)
            manager.export_qr(path);
        else
            manager.export_keyfile(path);
    } catch (const OSError& e) {
        // The check above can miss a path that turns out to be a directory when it is opened, so
        // EISDIR gets the same message. Other system errors pass through unchanged.
        if (e.errno_() == EISDIR) throw CommandError(not_a_file);
        throw;
    }
}

void build_parser_key_import(ArgumentParser& p) {
    p.description = "Imports the repository key from backup.";
    p.epilog = R"(This command restores a key previously backed up with the export command.

If the ``--paper`` option is given, the import will be an interactive
process in which each line is checked for plausibility before
proceeding to the next line. For this format PATH must not be given.

For repositories using keyfile encryption, the key file which ``vesk key
import`` writes to depends on several factors. If the ``VESK_KEY_FILE``
environment variable is set and non-empty, ``vesk key import`` creates
or overwrites that file named by ``$VESK_KEY_FILE``. Otherwise, ``vesk
key import`` searches in the ``$VESK_KEYS_DIR`` directory for a key file
associated with the repository. If a key file is found in
``$VESK_KEYS_DIR``, ``vesk key import`` overwrites it; otherwise, ``vesk
key import`` creates a new key file in ``$VESK_KEYS_DIR``.
)";
    p.add_argument("path").metavar("PATH").nargs(argparse::Nargs::optional())
        .help("path to the backup ('-' to read from stdin)");
    p.add_argument("--paper").dest("paper").store_true()
        .help("interactively import from a backup done with --paper");
}

void check_options_key_import(const Args& args) { (void)KeyImportOptions::from(args); }

void do_key_import(Archiver&, Args& args) {
    const KeyImportOptions o = KeyImportOptions::from(args);
    KeyManager manager(repository_of(args, "key import"));
    const std::optional<std::string>& path = o.path;
    // The paper import is interactive and takes no file, so a PATH is refused instead of being
    // silently ignored. This branch returns before the checks below, which demand a PATH.
    if (o.paper) {
        if (path) throw CommandError("with --paper, import from file is not supported");
        manager.import_paperkey();
        return;
    }
    if (!path) throw CommandError("expected input file to import the key from");
    // "-" means standard input, so it is not looked up as a file name.
    if (*path != "-" && !path_exists(*path, true)) throw CommandError("input file does not exist: " + *path);
    manager.import_keyfile(*path);
}

void build_parser_key_change_passphrase(ArgumentParser& p) {
    p.description = "Changes the repository key file passphrase.";
    p.epilog = R"(The key files used for repository encryption are optionally passphrase
protected. This command can be used to change this passphrase.

Please note that this command only changes the passphrase, but not any
secret protected by it (like e.g. encryption/MAC keys or chunker seed).
Thus, changing the passphrase after passphrase and vesk key got compromised
does not protect future (nor past) backups to the same repository.
)";
}

// Changes the passphrase of the key the manifest holds, through a reference, so the key object in
// use and the saved key are handled together by FlexiKey.
void do_change_passphrase(Archiver&, Args& args) {
    Wrapped w = wrapped(args);
    if (!w.manifest || !w.repository) throw ProgrammingError("key change-passphrase: needs the manifest");
    KeyBase& key = w.manifest->key();
    // A key of this kind is kept nowhere, so there is nothing a passphrase could protect.
    if (key.STORAGE() == KeyBlobStorage::NO_STORAGE)
        throw CommandError("This repository is not encrypted, cannot change the passphrase.");
    FlexiKey storage(*w.repository);
    storage.change_passphrase(key);
    key_cmds_logger.info("Key updated");
    key_cmds_logger.info("Key location: %s", key_location(key, storage));
}

void build_parser_key_change_location(ArgumentParser& p) {
    p.description = "Changes the repository key location.";
    p.epilog = R"(Change the location of a vesk key. The key can be stored at different locations:

- keyfile: locally, usually in the home directory
- repokey: inside the repository

Please note:

This command does NOT change the crypto algorithms, just the key location,
thus you must ONLY give the key location (keyfile or repokey).
)";
    // These words are compared literally in other_location; a renamed or added choice needs a
    // matching change there, or the command reports that no change is needed.
    p.add_argument("key_mode").metavar("KEY_LOCATION").choices({"repokey", "keyfile"}).help("select key location");
    p.add_argument("--keep").dest("keep").store_true()
        .help("keep the key also at the current location (default: remove it)");
}

void check_options_change_location(const Args& args) { (void)ChangeLocationOptions::from(args); }

// Moves the key to its twin mode, or copies it with --keep. The key material, the passphrase and
// the key algorithm carry over; only the kind and the place change.
void do_change_location(Archiver&, Args& args) {
    const ChangeLocationOptions o = ChangeLocationOptions::from(args);
    Wrapped w = wrapped(args);
    // The cache is required too, because it has to be given the new key along with the manifest.
    if (!w.manifest || !w.repository || !w.cache) throw ProgrammingError("key change-location: needs the cache");
    Manifest& manifest = *w.manifest;
    // Kept alive until the end: the old key is removed from its place last.
    const std::shared_ptr<KeyBase> old_key = manifest.key_ptr();
    if (old_key->STORAGE() == KeyBlobStorage::NO_STORAGE)
        throw CommandError("This repository is not encrypted, cannot change the key location.");
    const KeyKind* new_kind = other_location(old_key->kind(), o.key_mode);
    // Not treated as an error: the command ends normally and nothing has been written so far.
    if (!new_kind) {
        write_stdout("Change not needed or not supported.\n");
        return;
    }

    FlexiKey storage(*w.repository);
    auto new_key = std::make_shared<KeyBase>(*new_kind);
    // The old key is still read after this for its passphrase, its algorithm and the comparison
    // below, so take_over must leave it intact.
    new_key->take_over(*old_key);
    // The new key is protected with the passphrase already in use, so the user keeps the same one
    // after the move.
    const Passphrase passphrase(old_key->passphrase.view());
    // Keeps the algorithm that protects the old key; Argon2 is used only when the old key names
    // none.
    const std::string algorithm = old_key->encrypted_key_algorithm.empty()
                                      ? std::string(KEY_ALGORITHM_ARGON2)
                                      : old_key->encrypted_key_algorithm;
    // Determined once and used for both the save and the load, so the check reads the very place
    // that was written.
    const std::string target = storage.get_new_target(*new_kind);
    storage.save(*new_key, target, passphrase, algorithm, true);
    // The old key goes only when the new one is known to open again.
    {
        // A fresh key object, so that the comparison is made with what was read back from storage
        // and not with new_key in memory.
        KeyBase probe(*new_kind);
        // The load is tried first, and the fields are compared only if it succeeds. Up to this
        // point the manifest, the cache and the old key are untouched, so throwing here leaves the
        // repository on its old key.
        if (!storage.load(probe, target, passphrase) || probe.repository_id() != old_key->repository_id() ||
            probe.id_key() != old_key->id_key() || probe.crypt_key() != old_key->crypt_key() ||
            probe.chunk_seed() != old_key->chunk_seed())
            throw Error("The key saved to the new location does not load again; the old key is kept.");
    }

    // The key is set before the write so that the manifest is written with the new one. The old
    // key is still in place while this happens: if the write throws, the removal below is not
    // reached.
    manifest.set_key(new_key);
    manifest.write();
    w.cache->set_key(*new_key);

    const std::string loc = key_location(*new_key, storage);
    if (o.keep) {
        key_cmds_logger.info("Key copied to %s", loc);
    } else {
        // Last step on purpose, after the new key was verified and the manifest and cache took it
        // over. An old key without a target is passed on with an empty one.
        storage.remove(*old_key, old_key->target.value_or(""));
        key_cmds_logger.info("Key moved to %s", loc);
    }
}

}  // namespace vesk::archiver
