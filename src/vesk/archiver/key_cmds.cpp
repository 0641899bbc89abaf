#include "vesk/archiver/commands.h"

namespace vesk::archiver {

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
        .help("Create an html file suitable for printing and later type-in or qr scan");
}

void do_key_export(Archiver&, Args&) { not_implemented("key export"); }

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
        .help("interactively import from a backup done with ``--paper``");
}

void do_key_import(Archiver&, Args&) { not_implemented("key import"); }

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

void do_change_passphrase(Archiver&, Args&) { not_implemented("key change-passphrase"); }

void build_parser_key_change_location(ArgumentParser& p) {
    p.description = "Changes the repository key location.";
    p.epilog = R"(Change the location of a vesk key. The key can be stored at different locations:

- keyfile: locally, usually in the home directory
- repokey: inside the repository

Please note:

This command does NOT change the crypto algorithms, just the key location,
thus you must ONLY give the key location (keyfile or repokey).
)";
    p.add_argument("key_mode").metavar("KEY_LOCATION").choices({"repokey", "keyfile"}).help("select key location");
    p.add_argument("--keep").dest("keep").store_true()
        .help("keep the key also at the current location (default: remove it)");
}

void do_change_location(Archiver&, Args&) { not_implemented("key change-location"); }

}  // namespace vesk::archiver
