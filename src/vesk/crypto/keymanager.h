// Key export and import: the key blob of a repository kept safe outside it
// and brought back, without loading the key and without the passphrase (the
// blob stays encrypted in every form).
//
// Forms:
// - key file text: "VESK_KEY <64 hex digits of the repository id>\n", the
//   blob text, "\n" unless the blob text ends with one;
// - paper key: the blob's bytes in numbered lines of 18 bytes, each with a
//   checksum, after an id line with the line count, the repository id's
//   first 18 hex digits and a checksum of all bytes, for printing and typing
//   back in;
// - HTML page: the template carried with the program, the key file text
//   inserted before every "</textarea>".
//
// Imported text is outside input: it is read up to MAX_KEY_FILE_SIZE and the
// blob must be one that key storage could open with the right passphrase
// before anything is stored (else KeyfileInvalidError, the old key intact).
// Key files are written atomically with mode 0600, exports too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/crypto/key.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/yes_no.h"

namespace vesk {

class RepositoryBase;

VESK_ERROR_CLASS(NotAVeskKeyFile, Error, "This file is not a Vesk key backup, aborting.", 43, false);
VESK_ERROR_CLASS(RepoIdMismatch, Error,
                 "This key backup seems to be for a different backup repository, aborting.", 45, false);
VESK_ERROR_CLASS(UnencryptedRepo, Error, "Key management not available for unencrypted repositories.", 46, false);

// The first n lower-case hex digits of SHA-256 of data.
std::string sha256_truncated(std::string_view data, size_t n);
// The paper key text of a blob (its bytes, not Base64) of the repository
// with that 32-byte id.
std::string paper_key_text(std::string_view repository_id, std::string_view blob);
// The template page inserted into by the HTML export.
std::string_view paperkey_html_template();
// page with text inserted before every "</textarea>".
std::string insert_before_textareas(std::string_view page, std::string_view text);

// Where the paper-key import talks: answers line by line (nothing at the end
// of input) and everything it shows. Defaults: standard input and output.
struct PaperKeyIO {
    LineReader input;
    TextWriter output;
};

// The interactive paper-key entry for the repository with that id: the blob
// text (Base64 lines of 70 characters, final line feed) once every line and
// the overall checksum match, nothing when the user aborted (a yes to the
// abort question after a blank answer, or the end of input).
// RepoIdMismatch for a paper key of another repository. Typing errors are
// reported through io and asked for again. The blob is not checked further.
std::optional<std::string> read_paper_key(std::string_view repository_id, const PaperKeyIO& io = {});

// The key file text parsed against the repository with that id: the blob
// text (everything after the first line) when it is a valid blob, else
// NotAVeskKeyFile / RepoIdMismatch by the first line, KeyfileInvalidError
// (location and `where` in its message) by the blob.
std::string parse_key_file_text(std::string_view text, std::string_view repository_id, std::string_view location,
                                std::string_view where);

class KeyManager {
public:
    // Identifies the key mode from the stored manifest: UnencryptedRepo for a
    // mode that keeps no key.
    explicit KeyManager(RepositoryBase& repository);

    // Reads the blob text from where the mode keeps it (key file search or
    // the repository key); the errors of the search pass through.
    void load_keyblob();
    const std::optional<std::string>& keyblob() const { return keyblob_; }
    std::string_view storage() const { return storage_; }

    // The export forms of the loaded blob.
    std::string keyfile_text() const;
    std::string paper_key() const;
    std::string qr_html() const;
    // Each written to path (absent or "-": standard output). A file is
    // replaced atomically and gets mode 0600.
    void export_keyfile(const std::optional<std::string>& path) const;
    void export_paperkey(const std::optional<std::string>& path) const;
    void export_qr(const std::optional<std::string>& path) const;

    // Reads a key file text from path ("-": standard input) and stores it.
    void import_keyfile(const std::string& path);
    // The interactive paper-key entry; stores the key and returns true, or
    // returns false when the user aborted (nothing stored).
    bool import_paperkey(const PaperKeyIO& io = {});
    // Stores keyblob_ where the mode keeps keys: a key file (VESK_KEY_FILE,
    // this repository's existing one, else a new name; a file there that
    // belongs to another repository is KeyfileMismatchError) or the
    // repository key.
    void store_keyblob();

private:
    void write_export(const std::optional<std::string>& path, std::string_view content) const;
    RepositoryBase& repository_;
    const KeyKind* kind_;
    std::string storage_;
    std::optional<std::string> keyblob_;
};

}  // namespace vesk
