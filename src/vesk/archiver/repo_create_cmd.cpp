/*
 * Creates a repository: it makes the key, writes the first manifest, and opens the cache once so
 * that the new repository is recorded locally. The order matters, because the manifest needs the
 * key and the cache view needs the manifest. From the moment the key exists until the cache has
 * been closed, a NewKeyFile guard stands ready to remove a key file that would otherwise be left
 * without its repository. Giving up at the passphrase prompt is turned into CancelledByUser, while
 * a passphrase failure with a noninteractive source is passed on unchanged. Advice on backing up
 * the key and reserving space is logged only after everything has succeeded.
 */
#include "vesk/archiver/commands.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "vesk/archiver/wrappers.h"
#include "vesk/cache.h"
#include "vesk/constants.h"
#include "vesk/crypto/key.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/helpers/signals.h"
#include "vesk/logger.h"
#include "vesk/manifest.h"

namespace vesk::archiver {

namespace {

auto repo_create_cmd_logger = create_logger("vesk.archiver.repo_create_cmd");

// One string built from adjacent literals, so each line needs its own newline escape. The last has
// none, and the leading one sets the text off from the logger's prefix.
constexpr const char* KEY_WARNING =
    "\n"
    "IMPORTANT: you will need both KEY AND PASSPHRASE to access this repository!\n"
    "\n"
    "Key storage location depends on the mode:\n"
    "- repokey modes: key is stored in the repository directory.\n"
    "- keyfile modes: key is stored in the home directory of this user.\n"
    "\n"
    "For any mode, you should:\n"
    "1. Export the Vesk key and store the result in a safe place:\n"
    "   vesk key export -r REPOSITORY           encrypted-key-backup\n"
    "   vesk key export -r REPOSITORY --paper   encrypted-key-backup.txt\n"
    "   vesk key export -r REPOSITORY --qr-html encrypted-key-backup.html\n"
    "2. Write down the Vesk key passphrase and store it in a safe place.";

constexpr const char* SPACE_ADVICE =
    "\n"
    "Reserve some repository storage space now for emergencies like 'disk full'\n"
    "by running:\n"
    "    vesk repo-space --reserve 1G";

// Whether a new passphrase would be asked for on the terminal (or standard
// input) rather than taken from the environment.
bool passphrase_is_prompted() {
    // These two go through passphrase_variable_set, and either one is enough to rule out a prompt.
    for (const char* var : {"VESK_NEW_PASSPHRASE", "VESK_PASSPHRASE"})
        if (passphrase_variable_set(var)) return false;
    // Only presence counts here: std::getenv returns a non-null pointer for a variable set to an
    // empty string, so even VESK_PASSPHRASE_FD= makes the answer false.
    for (const char* var : {"VESK_PASSCOMMAND", "VESK_PASSPHRASE_FD"})
        if (std::getenv(var)) return false;
    // No source was found in the environment, so end of input during key creation can be read as
    // the user giving up.
    return true;
}

// A key file written for a repository whose creation then failed is removed
// again; a repository key goes with the repository.
class NewKeyFile {
public:
    // Keeps references and owns neither object, so storage and key must outlive the guard. In
    // do_repo_create both are declared before it and are therefore destroyed after it.
    NewKeyFile(FlexiKey& storage, const KeyBase& key) : storage_(storage), key_(key) {}
    // Runs on every exit from the scope, normal or by exception. On failure it comes before the
    // destruction of the key, the storage and the wrapped repository, so all that the removal uses
    // still exists.
    ~NewKeyFile() {
        // Three cases leave everything in place: creation succeeded, the key is not kept in a key
        // file, or no target was recorded, in which case there is nothing to dereference below.
        // For example, a repokey mode stops at the second test.
        if (kept_ || key_.STORAGE() != KeyBlobStorage::KEYFILE || !key_.target) return;
        // A destructor on the failure path: the failure that left the key file unused is the one reported.
        quietly([&] { storage_.remove(key_, *key_.target); });
    }
    // A copy would have its own kept_ flag, so calling keep() on one guard would not stop the
    // other from removing the key file.
    NewKeyFile(const NewKeyFile&) = delete;
    NewKeyFile& operator=(const NewKeyFile&) = delete;
    // One-way: once called, the destructor does nothing. Call it only after the last step whose
    // failure should undo the key file.
    void keep() { kept_ = true; }

private:
    FlexiKey& storage_;
    const KeyBase& key_;
    // Starts false, so that an exception at any point before keep() leads to the cleanup.
    bool kept_ = false;
};

// A raw literal, so the table and the indented examples keep their layout. A closing parenthesis
// directly followed by a double quote would end it early.
constexpr const char* repo_create_epilog = R"(This command creates a new, empty repository. A repository is a ``vesk store``
where vesk stores all the data it saves.

Encryption mode TLDR
++++++++++++++++++++

The encryption mode can only be configured when creating a new repository - you
can neither configure it on a per-archive basis nor change the mode of an
existing repository. This example will likely NOT give optimum performance on
your machine (performance tips will come below)::

    vesk repo-create --encryption repokey-aes-ocb

Vesk will:

1. Ask you to come up with a passphrase.
2. Create a vesk key (which contains some random secrets. See :ref:`key_files`).
3. Derive a "key encryption key" from your passphrase
4. Encrypt and sign the key with the key encryption key
5. Store the encrypted vesk key inside the repository (repokey modes) or in a key file.
   This is why it is essential to use a secure passphrase.
6. Encrypt and sign your backups to prevent anyone from reading or forging them unless they
   have the key and know the passphrase. Make sure to keep a backup of
   your key **outside** the repository - do not lock yourself out by
   "leaving your keys inside your car" (see :ref:`vesk_key_export`).
   The encryption is done locally - if you use a remote repository, the remote machine
   never sees your passphrase, your unencrypted key or your unencrypted files.
   Chunking and id generation are also based on your key to improve
   your privacy.
7. Use the key when extracting files to decrypt them and to verify that the contents of
   the backups have not been accidentally or maliciously altered.

Picking a passphrase
++++++++++++++++++++

Make sure you use a good passphrase. Not too short, not too simple. The real
encryption / decryption key is encrypted with / locked by your passphrase.
If an attacker gets your key, he can't unlock and use it without knowing the
passphrase.

Be careful with special or non-ascii characters in your passphrase: vesk
processes the passphrase as unicode (and encodes it as utf-8), so it does not
have problems dealing with even the strangest characters. But other parts of
your environment (terminal, keyboard layout) might. Prefer long passphrases
of plain ASCII characters.

You can change your passphrase for existing repositories at any time, it won't
affect the encryption/decryption key or other secrets.

Choosing an encryption mode
+++++++++++++++++++++++++++

Depending on your hardware, hashing and crypto performance may vary widely.
The easiest way to find out about what's fastest is to run ``vesk benchmark cpu``.

`repokey` modes: if you want ease-of-use and "passphrase" security is good enough -
the key will be stored in the repository (as ``keys/repokey``).

`keyfile` modes: if you want "passphrase and having-the-key" security -
the key will be stored in your per-user keys directory (see ``VESK_KEYS_DIR``).

The following table is roughly sorted in order of preference, the better ones are
in the upper part of the table, in the lower part is the old and/or unsafe(r) stuff:

.. nanorst: inline-fill

================================= ============== ============== ==============
**mode** (K = keyfile or repokey) **ID-Hash**    **Encryption** **Authentication**
K-blake2-chacha20-poly1305        BLAKE2b        CHACHA20       POLY1305
K-chacha20-poly1305               HMAC-SHA-256   CHACHA20       POLY1305
K-blake2-aes-ocb                  BLAKE2b        AES256-OCB     AES256-OCB
K-aes-ocb                         HMAC-SHA-256   AES256-OCB     AES256-OCB
authenticated-blake2              BLAKE2b        none           BLAKE2b
authenticated                     HMAC-SHA-256   none           HMAC-SHA256
none                              SHA-256        none           none
================================= ============== ============== ==============

.. nanorst: inline-replace

`none` mode uses no encryption and no authentication. You're advised NOT to use this mode
as it would expose you to all sorts of issues (DoS, confidentiality, tampering, ...) in
case of malicious activity in the repository.

If you do **not** want to encrypt the contents of your backups, but still want to detect
malicious tampering use an `authenticated` mode. It's like `repokey` minus encryption.
To normally work with authenticated repos, you will need the passphrase, but
there is an emergency workaround, see ``VESK_WORKAROUNDS=authenticated_no_key`` docs.

Creating a related repository
+++++++++++++++++++++++++++++

You can use ``vesk repo-create --other-repo ORIG_REPO ...`` to create a related repository
that uses the same secret key material as the given other/original repository.

By default, only the ID key and chunker secret will be the same (these are important
for deduplication) and the AE crypto keys will be newly generated random keys.

Optionally, if you use ``--copy-crypt-key`` you can also keep the same crypt_key
(used for authenticated encryption). Might be desired e.g. if you want to have less
keys to manage.

Creating related repositories is useful e.g. if you want to use ``vesk transfer`` later.

Creating a related repository for data migration from vesk 1.x
++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++

You can use ``vesk repo-create --other-repo ORIG_REPO --from-vesk1 ...`` to create a related
repository that uses the same secret key material as the given other/original repository.

Then use ``vesk transfer --other-repo ORIG_REPO --from-vesk1 ...`` to transfer the archives.
)";

// The options of repo-create (the wrappers open --other-repo).
struct RepoCreateOptions {
    // The mode name as typed, one of the choices listed in the parser; key_creator receives it
    // unchanged.
    std::string encryption;
    // Has an effect only together with another repository, since do_repo_create stores it on that
    // repository's key.
    bool copy_crypt_key = false;
    // Aggregate initialization goes by position, so the order of the values must match the order
    // of the fields.
    static RepoCreateOptions from(const Args& args) {
        return {args.get_str("encryption"), args.get_bool("copy_crypt_key")};
    }
};

}  // namespace

void build_parser_repo_create(ArgumentParser& p) {
    p.description = "Creates a new, empty repository.";
    p.epilog = repo_create_epilog;
    // The value is stored as other_location and is not part of RepoCreateOptions; do_repo_create
    // sees its effect as w.other_manifest.
    p.add_argument("--other-repo").dest("other_location").metavar("SRC_REPOSITORY")
        .type(argtypes::location_validator(/*other=*/true)).default_value(argtypes::location_default(true))
        .highlander().help("reuse the key material from the other repository");
    p.add_argument("--from-vesk1").dest("v1_or_v2").store_true().help("other repository is Vesk 1.x");
    // Required and without a default, so the mode is always an explicit choice; as the help text
    // above says, it cannot be changed for an existing repository.
    p.add_argument("-e", "--encryption").dest("encryption").metavar("MODE")
        .choices({"none", "authenticated", "authenticated-blake2", "keyfile-aes-ocb", "repokey-aes-ocb",
                  "keyfile-chacha20-poly1305", "repokey-chacha20-poly1305", "keyfile-blake2-aes-ocb",
                  "repokey-blake2-aes-ocb", "keyfile-blake2-chacha20-poly1305", "repokey-blake2-chacha20-poly1305"})
        .required().highlander().help("select encryption key mode **(required)**");
    p.add_argument("--copy-crypt-key").dest("copy_crypt_key").store_true()
        .help("copy the crypt_key (used for authenticated encryption) from the key of the other repository "
              "(default: new random key).");
}

// Reads the options the way do_repo_create does and discards them, without touching a repository.
void check_options_repo_create(const Args& args) { (void)RepoCreateOptions::from(args); }

void do_repo_create(Archiver&, Args& args) {
    // Read before wrapped(), so a problem with these options shows up before the command takes
    // hold of the repository.
    const RepoCreateOptions o = RepoCreateOptions::from(args);
    Wrapped w = wrapped(args);
    RepositoryBase& repository = *w.repository;
    repo_create_cmd_logger.info("Initializing repository at \"%s\"", repository.location().canonical_path());

    // Stays null without another repository, which key_creator receives as it is. Otherwise it is
    // a borrowed pointer to the key inside w.other_manifest, valid as long as w lives.
    KeyBase* other_key = nullptr;
    if (w.other_manifest) {
        other_key = &w.other_manifest->key();
        // Has to be set before key_creator runs, because the flag travels on the other key and not
        // as an argument of its own.
        other_key->copy_crypt_key = o.copy_crypt_key;
    }

    FlexiKey storage(repository);
    // Declared outside the try block because the guard, the manifest and the final warning all use
    // it afterwards. Past the block it has been assigned, as both handlers leave the function.
    std::shared_ptr<KeyBase> key;
    try {
        key = key_creator(&storage, o.encryption, other_key);
    } catch (const NoPassphraseFailure&) {
        // End of input at the prompt: the user gave up. The wrapper removes
        // the repository made so far.
        if (!passphrase_is_prompted()) throw;
        // Reached only if no passphrase source is set in the environment. With VESK_PASSCOMMAND
        // set, for example, the original failure is rethrown above, so that a broken setup is not
        // reported as a cancellation.
        throw CancelledByUser();
    } catch (const KeyboardInterrupt&) {
        // An interrupt anywhere within key_creator ends the same way as giving up at the prompt.
        throw CancelledByUser();
    }
    // Created right after the key and before anything else can fail, so that errors from the
    // manifest or the cache below also undo a key file.
    NewKeyFile key_file(storage, *key);

    // Shares ownership of the key, which the function goes on using for the guard and the warning.
    Manifest manifest(key, repository);
    manifest.write();

    // Records the repository in the cache and security directories; it was
    // just made by this user, so there is nothing to warn about.
    ManifestCacheView view(manifest);
    CacheOptions options;
    // The only option changed from its default, and it applies to this one opening.
    options.warn_if_unencrypted = false;
    // Opened just for the effect of opening and closing it; no cache is needed afterwards.
    Cache::open(view, std::move(options))->close();
    // The manifest is written and the cache closed by now, so the key file belongs to a complete
    // repository and has to stay.
    key_file.keep();

    // Left out for modes whose key is not stored anywhere, as there would be nothing to export.
    // The text is passed as an argument of "%s", so it is never read as a format string.
    if (key->STORAGE() != KeyBlobStorage::NO_STORAGE) repo_create_cmd_logger.warning("%s", KEY_WARNING);
    repo_create_cmd_logger.warning("%s", SPACE_ADVICE);
}

}  // namespace vesk::archiver
