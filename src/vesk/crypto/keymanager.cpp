/*
 * Moves a repository's key blob between its store and a portable copy: key-file text, an HTML
 * page, or a paper key of checksummed hex lines typed back by hand. The manifest decides the key's
 * kind when the manager is built, and the kind decides whether a key file or the repository key is
 * read and written. Exports need load_keyblob to have filled keyblob_ first. Imports run the other
 * way: the input is parsed and checked, put in keyblob_, and then stored, so refused input leaves
 * the stored key alone.
 */
#include "vesk/crypto/keymanager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/crypto/low_level.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/fs.h"
#include "vesk/repoobj.h"
#include "vesk/repository.h"

namespace vesk {

namespace {

constexpr std::string_view KEY_FILE_WORD = "VESK_KEY";
// Bytes on one paper line: 18 bytes are 36 hex digits, which print as six groups of six.
constexpr size_t PIECE = 18;
// An answer longer than this is no paper-key line; the rest is dropped (the
// checksum then fails and the line is asked for again).
constexpr size_t MAX_ANSWER = 4096;
// The most lines a paper key of a key file of the largest size has.
constexpr int64_t MAX_PAPER_LINES = static_cast<int64_t>(MAX_KEY_FILE_SIZE / PIECE) + 1;

// One space before every character at a positive multiple of 6.
std::string grouped(std::string_view s) {
    // The check i > 0 keeps a space from the front, and no space follows the last character:
    // "abcdefgh" becomes "abcdef gh", while six characters stay as they are.
    std::string out;
    out.reserve(s.size() + s.size() / 6);
    for (size_t i = 0; i < s.size(); ++i) {
        if (i > 0 && i % 6 == 0) out += ' ';
        out += s[i];
    }
    return out;
}

// Undoes the grouping of the printed lines, so the typist may place spaces freely. Other white
// space, such as a tab, stays in the text.
std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

size_t count(std::string_view s, char c) {
    size_t n = 0;
    for (char x : s) n += x == c;
    return n;
}

std::string line_number(int64_t i) {
    std::string n = std::to_string(i);
    if (n.size() < 2) n.insert(0, 2 - n.size(), ' ');
    return n;
}

std::string piece_checksum(int64_t i, std::string_view bytes) {
    std::string data;
    data.reserve(2 + bytes.size());
    data += static_cast<char>((i >> 8) & 0xff);
    data += static_cast<char>(i & 0xff);
    data += bytes;
    return sha256_truncated(data, 2);
}

// All of fd, failing (EFBIG) beyond `limit` bytes.
std::string read_bounded(int fd, size_t limit, const std::string& name) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(name);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Tested after each read, so memory use exceeds the limit by at most one buffer, and input
        // of exactly `limit` bytes is accepted.
        if (out.size() > limit) throw OSError(EFBIG, name);
    }
    return out;
}

// One line of standard input without its end, read byte by byte so that
// nothing after it is consumed (the abort question reads the next one).
std::optional<std::string> read_stdin_line() {
    std::string line;
    bool any = false;
    while (true) {
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("<stdin>");
        }
        if (n == 0) break;
        // Separates an empty line, returned as an empty string, from end of input before any byte,
        // returned as nothing. A last line without a line feed still counts as a line.
        any = true;
        if (c == '\n') return line;
        if (line.size() < MAX_ANSWER) line += c;
    }
    if (!any) return std::nullopt;
    return line;
}

}  // namespace

// n counts hex digits, not bytes: 2 keeps 8 bits of the hash and 12 keep 48.
std::string sha256_truncated(std::string_view data, size_t n) {
    return bin_to_hex(low_level::sha256(data)).substr(0, n);
}

std::string paper_key_text(std::string_view repository_id, std::string_view blob) {
    // Rounds up, so a short last piece gets its own line: 40 bytes give (40 + 17) / 18 = 3 lines,
    // of 18, 18 and 4 bytes.
    const int64_t lines = static_cast<int64_t>((blob.size() + PIECE - 1) / PIECE);
    const std::string repo = bin_to_hex(repository_id).substr(0, 18);
    const std::string check = sha256_truncated(blob, 12);
    std::string out = "To restore key use vesk key import --paper /path/to/repo\n\nVESK PAPER KEY v1\n";
    // The id line's checksum covers this form without spaces, because read_paper_key strips the
    // spaces before it hashes. A change to the separators or the order here must be made there
    // too.
    const std::string id_plain = std::to_string(lines) + "/" + repo + "/" + check;
    out += "id: " + std::to_string(lines) + " / " + grouped(repo) + " / " + grouped(check) + " - " +
           sha256_truncated(id_plain, 2) + "\n";
    for (int64_t i = 1; i <= lines; ++i) {
        std::string_view piece = blob.substr(static_cast<size_t>(i - 1) * PIECE, PIECE);
        out += line_number(i) + ": " + grouped(bin_to_hex(piece)) + " - " + piece_checksum(i, piece) + "\n";
    }
    return out;
}

std::string insert_before_textareas(std::string_view page, std::string_view text) {
    constexpr std::string_view TAG = "</textarea>";
    std::string out;
    out.reserve(page.size() + text.size());
    size_t pos = 0;
    while (true) {
        size_t at = page.find(TAG, pos);
        if (at == std::string_view::npos) break;
        out.append(page.substr(pos, at - pos));
        out.append(text);
        out.append(TAG);
        // The search resumes behind the tag just copied, so the inserted text is not itself
        // searched. A page without the tag comes back unchanged.
        pos = at + TAG.size();
    }
    out.append(page.substr(pos));
    return out;
}

std::string parse_key_file_text(std::string_view text, std::string_view repository_id, std::string_view location,
                                std::string_view where) {
    const std::string first = std::string(KEY_FILE_WORD) + " " + bin_to_hex(repository_id) + "\n";
    // The compared prefix includes the line feed, so an id with extra characters after it does not
    // match. Text shorter than the header fails here as well, since substr stops at its end.
    if (text.substr(0, first.size()) != first) {
        // Tells the two refusals apart: text without the leading word is no key file at all, while
        // the word followed by anything but this repository's id line is reported as a mismatch.
        if (!text.starts_with(KEY_FILE_WORD)) throw NotAVeskKeyFile();
        throw RepoIdMismatch();
    }
    std::string blob(text.substr(first.size()));
    // Never replace a working key with something no passphrase opens.
    if (!key_blob_text_valid(blob)) throw KeyfileInvalidError(std::string(location), std::string(where));
    return blob;
}

// Asks for the id line, then for the data lines it announces, and returns blob text ending in a
// line feed, or nothing when the user aborts. Nothing is stored here; a RepoIdMismatch leaves by
// exception.
std::optional<std::string> read_paper_key(std::string_view repository_id, const PaperKeyIO& io) {
    LineReader input = io.input ? io.input : LineReader(read_stdin_line);
    TextWriter output = io.output ? io.output : TextWriter([](std::string_view s) {
        write_all(1, s, {.name = "<stdout>"});
    });
    const std::string repo = bin_to_hex(repository_id).substr(0, 18);

    // No line-editing library is linked.
    output("Note: No line editing available due to missing readline support\n");
    // The answer to a prompt with spaces removed; nothing when the user aborts.
    auto ask = [&](const std::string& prompt) -> std::optional<std::string> {
        while (true) {
            output(prompt);
            auto line = input();
            if (!line) return std::nullopt;
            std::string text = without_spaces(*line);
            if (!text.empty()) return text;
            YesOptions q;
            q.msg = "Abort import? [yN]:";
            q.input = input;
            q.ofile = output;
            if (yes(q)) return std::nullopt;
            // When the user declines to abort, the empty text goes back to the caller, fails the
            // test for exactly one '-', and the same prompt appears again.
            return text;
        }
    };
    auto aborted = [&]() -> std::optional<std::string> {
        output("\n - aborted\n");
        return std::nullopt;
    };

    while (true) {
        // ---- the id line
        auto id_line = ask("id: ");
        if (!id_line) return aborted();
        if (count(*id_line, '-') != 1) {
            output("each line must contain exactly one '-', try again\n");
            continue;
        }
        size_t dash = id_line->find('-');
        std::string data = id_line->substr(0, dash), checksum = id_line->substr(dash + 1);
        if (count(data, '/') != 2) {
            output("the id line must contain exactly two '/', try again\n");
            continue;
        }
        if (sha256_truncated(lower(data), 2) != checksum) {
            output("line checksum did not match, try same line again\n");
            continue;
        }
        size_t s1 = data.find('/'), s2 = data.find('/', s1 + 1);
        std::string count_text = data.substr(0, s1);
        std::string id_part = data.substr(s1 + 1, s2 - s1 - 1);
        std::string overall = data.substr(s2 + 1);
        int64_t lines = 0;
        // The limit of nine digits keeps std::stoll from overflowing, and the digit test keeps it
        // from throwing on other characters, since it runs only when both hold.
        bool number = !count_text.empty() && count_text.size() <= 9;
        for (char c : count_text) number = number && c >= '0' && c <= '9';
        if (number) lines = std::stoll(count_text);
        // Bounds the loop below by the largest key file, so a mistyped count cannot ask for
        // millions of lines.
        if (!number || lines < 1 || lines > MAX_PAPER_LINES) {
            output("internal error while parsing length\n");
            continue;
        }
        // Ends the import instead of asking again, unlike the checks above: the line checksum has
        // already matched, so the line was most likely typed as printed and belongs to another
        // repository.
        if (id_part != repo) throw RepoIdMismatch();

        // ---- the data lines
        std::string blob;
        // i advances only after a line is accepted, so each `continue` in the loop asks for the
        // same line number again.
        for (int64_t i = 1; i <= lines;) {
            auto line = ask(line_number(i) + ": ");
            if (!line) return aborted();
            if (count(*line, '-') != 1) {
                output("each line must contain exactly one '-', try again\n");
                continue;
            }
            size_t d = line->find('-');
            std::string bytes;
            try {
                bytes = hex_to_bin(line->substr(0, d));
            } catch (const ValueError& e) {
                output("only characters 0-9 and a-f and '-' are valid, try again [" + std::string(e.what()) + "]\n");
                continue;
            }
            // Hashing with the expected number i normally rejects a correct line typed in the
            // wrong place. With 8 bits, about one wrong line in 256 still passes, which is why the
            // whole blob is checked again below.
            if (piece_checksum(i, bytes) != line->substr(d + 1)) {
                output("line checksum did not match, try line " + std::to_string(i) + " again\n");
                continue;
            }
            blob += bytes;
            ++i;
        }
        if (sha256_truncated(blob, 12) != overall) {
            output("The overall checksum did not match, retry or enter a blank line to abort.\n");
            // Returns to the id line, and the collected bytes are dropped because blob is declared
            // inside the outer loop.
            continue;
        }
        // The paper carries the decoded record bytes, so they are turned back into the Base64 text
        // that key files and the repository hold.
        return key_blob_text(blob) + "\n";
    }
}

// ---------------------------------------------------------------- KeyManager

KeyManager::KeyManager(RepositoryBase& repository) : repository_(repository) {
    const std::string manifest = repository_.get_manifest();
    // kind_ keeps the address of the object identify_key returns, so that object must outlive the
    // manager.
    kind_ = &identify_key(RepoObj::extract_crypted_data(manifest));
    storage_ = std::string(kind_->storage);
    if (storage_ == KeyBlobStorage::NO_STORAGE) throw UnencryptedRepo();
}

void KeyManager::load_keyblob() {
    FlexiKey storage(repository_);
    const std::string target = storage.find_key(*kind_);
    if (storage_ == KeyBlobStorage::KEYFILE) {
        std::string data = read_whole_file(target, MAX_KEY_FILE_SIZE);
        size_t nl = data.find('\n');
        // Drops the header line and keeps the rest, including a final line feed. The exports write
        // a fresh header from the repository's id.
        keyblob_ = nl == std::string::npos ? std::string() : data.substr(nl + 1);
    } else {
        std::string data = repository_.load_key();
        if (data.empty()) throw RepoKeyNotFoundError(storage.canonical_location());
        keyblob_ = std::move(data);
    }
}

std::string KeyManager::keyfile_text() const {
    if (!keyblob_) throw ProgrammingError("export needs a loaded key blob");
    std::string out = std::string(KEY_FILE_WORD) + " " + bin_to_hex(repository_.id()) + "\n" + *keyblob_;
    // A blob from a key file usually still has its line feed and one from the repository may not;
    // either way the text ends with one.
    if (!keyblob_->ends_with('\n')) out += '\n';
    return out;
}

std::string KeyManager::paper_key() const {
    if (!keyblob_) throw ProgrammingError("export needs a loaded key blob");
    // Paper lines show the bytes of the outer record, not its Base64 text, so the blob is decoded
    // first and must be valid Base64.
    auto blob = decode_key_blob(*keyblob_);
    if (!blob) throw KeyfileInvalidError(FlexiKey(repository_).canonical_location(), "(key blob)");
    return paper_key_text(repository_.id(), *blob);
}

std::string KeyManager::qr_html() const { return insert_before_textareas(paperkey_html_template(), keyfile_text()); }

void KeyManager::write_export(const std::optional<std::string>& path, std::string_view content) const {
    if (!path || *path == "-") {
        DashFile out("-", "w");
        write_all(out.fd(), content, {.name = "<stdout>"});
        return;
    }
    // The export holds the key: private, and never left half written.
    write_key_file(*path, content);
}

void KeyManager::export_keyfile(const std::optional<std::string>& path) const { write_export(path, keyfile_text()); }
void KeyManager::export_paperkey(const std::optional<std::string>& path) const { write_export(path, paper_key()); }
void KeyManager::export_qr(const std::optional<std::string>& path) const { write_export(path, qr_html()); }

void KeyManager::import_keyfile(const std::string& path) {
    std::string text;
    if (path == "-") {
        text = read_bounded(0, MAX_KEY_FILE_SIZE, "<stdin>");
    } else {
        if (is_dir(path)) throw OSError(EISDIR, path);
        text = read_whole_file(path, MAX_KEY_FILE_SIZE);
    }
    // The assignment happens only after parsing succeeds, so a refused file changes neither
    // keyblob_ nor the stored key.
    keyblob_ = parse_key_file_text(text, repository_.id(), FlexiKey(repository_).canonical_location(), path);
    store_keyblob();
}

bool KeyManager::import_paperkey(const PaperKeyIO& io) {
    std::optional<std::string> text = read_paper_key(repository_.id(), io);
    if (!text) return false;
    // Checksums guard against typing errors, not against a paper key that
    // was never a key: that must not replace the stored one.
    if (!key_blob_text_valid(*text))
        throw KeyfileInvalidError(FlexiKey(repository_).canonical_location(), "(paper key)");
    keyblob_ = std::move(*text);
    store_keyblob();
    return true;
}


// Both imports end here with a blob that has passed key_blob_text_valid. This function does not
// check it again, so a new caller has to.
void KeyManager::store_keyblob() {
    if (!keyblob_) throw ProgrammingError("store_keyblob needs a key blob");
    FlexiKey storage(repository_);
    if (storage_ == KeyBlobStorage::KEYFILE) {
        const std::string target = storage.get_existing_or_new_target(*kind_);
        // VESK_KEY_FILE is taken as given: a key file of another repository
        // there is kept (KeyfileMismatchError). A damaged key file or none is
        // what an import is for.
        try {
            storage.sanity_check(target, repository_.id());
        } catch (const KeyfileInvalidError&) {
        } catch (const OSError& e) {
            // ENOENT is the normal case for a newly chosen name. Other errors, such as a refused
            // permission, stop the import before anything is written.
            if (e.errno_() != ENOENT) throw;
        }
        std::string content = std::string(KEY_FILE_WORD) + " " + bin_to_hex(repository_.id()) + "\n" + *keyblob_;
        if (!keyblob_->ends_with('\n')) content += '\n';
        write_key_file(target, content);
    } else {
        // The text may end with a line feed here, which decode_key_blob skips when the key is
        // read.
        repository_.save_key(*keyblob_);
    }
}

}  // namespace vesk
