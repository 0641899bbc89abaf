// Passphrases: where the passphrase of a key blob comes from, for opening an
// existing key (the environment, a command, an open descriptor, or a prompt on
// the terminal) and for a new key or a passphrase change (a dedicated variable,
// the same environment sources, or a prompt with confirmation).
//
// Sources, for this repository / the other repository (the source repository
// of transfer and of repo-create with --other-repo):
//   VESK_PASSPHRASE      / VESK_OTHER_PASSPHRASE      the passphrase; present means used, even empty
//   VESK_PASSCOMMAND     / VESK_OTHER_PASSCOMMAND     a command line whose output is the passphrase
//   VESK_PASSPHRASE_FD   / VESK_OTHER_PASSPHRASE_FD   an open descriptor to read the passphrase from
//   VESK_NEW_PASSPHRASE                               the new passphrase; present means used, even empty
//   VESK_DISPLAY_PASSPHRASE                           answers the question whether to show a new one
//   VESK_DEBUG_PASSPHRASE                             exactly "YES": diagnosis after a wrong passphrase
//
// A passphrase is a secret: it never appears in a log, an error text, a repr
// or a child's environment, and its bytes are wiped when it goes.
//
// The variables that hold a passphrase themselves (VESK_PASSPHRASE,
// VESK_OTHER_PASSPHRASE, VESK_NEW_PASSPHRASE) are taken out of the
// environment when the program starts or when first read: their values are
// overwritten in the environment block (so /proc/<pid>/environ shows them
// no more), the variables are removed (so no child inherits them), and the
// values are kept here in wiped memory for the readers below, which a
// command may call again later (a passphrase change, a nested command).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/helpers/errors.h"
#include "vesk/helpers/secret.h"

namespace vesk {

VESK_ERROR_CLASS(NoPassphraseFailure, Error, "Cannot acquire a passphrase: {}.", 50, false);
VESK_ERROR_CLASS(PasscommandFailure, Error, "Passcommand supplied in VESK_PASSCOMMAND failed: {}.", 51, false);
VESK_ERROR_CLASS(PassphraseWrong, Error,
                 "Passphrase supplied in VESK_PASSPHRASE, by VESK_PASSCOMMAND, or via VESK_PASSPHRASE_FD is incorrect.",
                 52, false);
VESK_ERROR_CLASS(PasswordRetriesExceeded, Error, "Exceeded the maximum password retries.", 53, false);

// A passphrase: text (its UTF-8 bytes are what the key blob uses). The empty
// passphrase is a valid one.
class Passphrase {
public:
    // The form shown wherever a passphrase would be logged or shown.
    static constexpr std::string_view HIDDEN = "<Passphrase \"***hidden***\">";

    Passphrase() = default;
    explicit Passphrase(std::string_view text) : value_(text) {}

    // The passphrase's bytes; for the key derivation only.
    std::string_view view() const { return value_.view(); }
    bool empty() const { return value_.empty(); }
    size_t size() const { return value_.size(); }
    // Compared in constant time for equal lengths.
    bool operator==(const Passphrase& other) const;

    // Never the value: HIDDEN. Templates that are handed a Passphrase show
    // HIDDEN too.
    std::string repr() const { return std::string(HIDDEN); }
    FmtArg to_fmtarg() const;

    // ---- sources (each gives nothing when its variables are not set)

    // VESK_PASSPHRASE, else env_passcommand, else fd_passphrase (the
    // VESK_OTHER_* names with `other`).
    static std::optional<Passphrase> env_passphrase(bool other = false);
    // Runs the command of VESK_PASSCOMMAND when that variable is present. The
    // line is split into words by shell quoting rules; no shell runs it. The
    // child inherits standard input and error and gets the environment of
    // system programs (no passphrase variables). Its whole output, without
    // the line feeds at its end, is the passphrase. A non-zero exit, a
    // program that cannot be started, an empty or unsplittable line:
    // PasscommandFailure.
    static std::optional<Passphrase> env_passcommand(bool other = false);
    // Reads the descriptor named by VESK_PASSPHRASE_FD to its end and closes
    // it; trailing line feeds are removed. A value that is not a decimal
    // number gives nothing; a descriptor that cannot be read:
    // NoPassphraseFailure.
    static std::optional<Passphrase> fd_passphrase(bool other = false);
    // VESK_NEW_PASSPHRASE when present.
    static std::optional<Passphrase> env_new_passphrase();

    // ---- prompts

    // Shows `prompt` on the terminal (/dev/tty) and reads one line with echo
    // off; the terminal's settings come back however the read ends (an
    // interrupt included). Without a terminal, the prompt goes to standard
    // error and the line comes from standard input (unless standard input
    // carries the command's data). End of input: an empty line on standard
    // output (for a non-empty prompt), then NoPassphraseFailure naming
    // whether VESK_PASSPHRASE and VESK_PASSCOMMAND are set.
    static Passphrase getpass(std::string_view prompt);
    // Offers to show a new passphrase (text and UTF-8 hex) on standard error;
    // VESK_DISPLAY_PASSPHRASE answers the question when present.
    static void verification(const Passphrase& passphrase);
    // With VESK_DEBUG_PASSPHRASE exactly "YES": writes "Incorrect passphrase!"
    // and the passphrase variables (their values hidden where they hold a
    // passphrase) to standard error. The passphrase tried is never written.
    static void display_debug_info(const Passphrase& passphrase);
    // A new passphrase: VESK_NEW_PASSPHRASE, else env_passphrase(), else up
    // to 10 prompted attempts with confirmation (then verification);
    // PasswordRetriesExceeded after 10 mismatches. Passphrases from the
    // environment are neither confirmed nor offered for display.
    static Passphrase new_(bool allow_empty = true);

private:
    SecretBytes value_;
};

// Takes the passphrase variables out of the environment (see above). Called
// first thing by the program; the readers do the same for a variable that
// was set again since (tests do that).
void capture_passphrase_variables();
// The value of a passphrase variable: the environment's, else the one taken
// from it before; nothing when it was never set.
std::optional<Passphrase> passphrase_variable(std::string_view name);
bool passphrase_variable_set(std::string_view name);
// Forgets a taken value, so the variable counts as unset again (for tests
// that change the environment between cases).
void forget_passphrase_variable(std::string_view name);

}  // namespace vesk
