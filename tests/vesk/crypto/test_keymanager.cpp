// The key backup forms without a repository: the paper key text, the
// paper-key entry line by line, the key file text as import reads it, and
// the HTML page.
#include "vesk/crypto/keymanager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/constants.h"
#include "vesk/crypto/keyblob.h"
#include "vesk/helpers/chunkid.h"
#include "vesk/helpers/passphrase.h"

namespace vesk {
namespace {

using testsupport::contains;

std::string repo_id() {
    std::string id;
    for (int i = 0; i < 32; ++i) id += static_cast<char>(i);
    return id;
}

std::string sample_blob(size_t n) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b += static_cast<char>((7 * i + 1) & 0xff);
    return b;
}

// A real outer record, cheap to make.
std::string real_outer() {
    testsupport::LogCapture logs;  // the weakened derivation says so
    setenv("VESK_TESTONLY_WEAKEN_KDF", "1", 1);
    std::string outer = encrypt_key_file("inner record", Passphrase("pw"), KEY_ALGORITHM_ARGON2);
    unsetenv("VESK_TESTONLY_WEAKEN_KDF");
    return outer;
}

// Golden texts, computed independently of this code.
TEST(PaperKey, GoldenTexts) {
    const std::string head = "To restore key use vesk key import --paper /path/to/repo\n\nVESK PAPER KEY v1\n";
    struct Case {
        size_t size;
        std::string body;
    } cases[] = {
        {1, "id: 1 / 000102 030405 060708 / 4bf512 2f3445 - 84\n 1: 01 - fb\n"},
        {18, "id: 1 / 000102 030405 060708 / 56f6cb 11d014 - 3d\n"
             " 1: 01080f 161d24 2b3239 40474e 555c63 6a7178 - d0\n"},
        {19, "id: 2 / 000102 030405 060708 / f503b6 9ba27d - 03\n"
             " 1: 01080f 161d24 2b3239 40474e 555c63 6a7178 - d0\n"
             " 2: 7f - 93\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(paper_key_text(repo_id(), sample_blob(c.size)), head + c.body) << c.size;
}

// The answers to a paper key's prompts, as a user would type them.
std::vector<std::string> answers_of(const std::string& paper) {
    std::vector<std::string> out;
    size_t p = paper.find("id: ");
    while (p < paper.size()) {
        size_t nl = paper.find('\n', p);
        std::string line = paper.substr(p, nl - p);
        out.push_back(line.substr(line.find(':') + 2));
        p = nl + 1;
    }
    return out;
}

struct Dialogue {
    std::deque<std::string> lines;
    std::string shown;
    PaperKeyIO io() {
        PaperKeyIO io;
        io.input = [this]() -> std::optional<std::string> {
            if (lines.empty()) return std::nullopt;
            std::string l = lines.front();
            lines.pop_front();
            return l;
        };
        io.output = [this](std::string_view s) { shown += s; };
        return io;
    }
};

TEST(PaperKey, EntryRecoversTheBlobDespiteTypingErrors) {
    const std::string outer = real_outer();
    const std::vector<std::string> a = answers_of(paper_key_text(repo_id(), outer));
    ASSERT_GT(a.size(), 3u);
    std::string bad_line = a[2];
    bad_line.back() = bad_line.back() == '0' ? '1' : '0';  // wrong line checksum
    std::string bad_id = a[0];
    // a wrong overall checksum with a matching line checksum is not typed by
    // accident; the one way there is a wrong data byte whose line checksum
    // still matches, so take a paper key of other bytes with the same count
    std::string other = outer;
    other[0] = static_cast<char>(other[0] ^ 1);
    const std::vector<std::string> b = answers_of(paper_key_text(repo_id(), other));

    Dialogue d;
    d.lines.push_back("");    // blank: the abort question
    d.lines.push_back("n");   // go on; the empty text is asked for again
    d.lines.push_back(a[0]);  // id line of the real key
    d.lines.push_back(b[1]);  // first line of other bytes: the overall checksum fails at the end
    for (size_t i = 2; i < a.size(); ++i) d.lines.push_back(a[i]);
    d.lines.push_back(a[0]);  // again from the id line
    d.lines.push_back(a[1]);
    d.lines.push_back("zz" + a[2]);  // not hex: same line again
    d.lines.push_back(bad_line);     // wrong line checksum: same line again
    for (size_t i = 2; i < a.size(); ++i) d.lines.push_back(a[i]);

    std::optional<std::string> text = read_paper_key(repo_id(), d.io());
    ASSERT_TRUE(text) << d.shown;
    EXPECT_EQ(*text, key_blob_text(outer) + "\n");
    EXPECT_TRUE(key_blob_text_valid(*text));
    EXPECT_TRUE(contains(d.shown, "Abort import? [yN]:"));
    EXPECT_TRUE(contains(d.shown, "The overall checksum did not match, retry or enter a blank line to abort.\n"));
    EXPECT_TRUE(contains(d.shown, "only characters 0-9 and a-f and '-' are valid, try again ["));
    EXPECT_TRUE(contains(d.shown, "line checksum did not match, try line 2 again\n"));
    EXPECT_TRUE(d.lines.empty());
}

TEST(PaperKey, IdLineChecks) {
    const std::vector<std::string> a = answers_of(paper_key_text(repo_id(), sample_blob(19)));
    struct Case {
        std::string answer;
        std::string message;
    } cases[] = {
        {"2/000102030405060708/f503b69ba27d", "each line must contain exactly one '-', try again\n"},
        {"2/000102030405060708-f5-03", "each line must contain exactly one '-', try again\n"},
        {"2/000102030405060708-00", "the id line must contain exactly two '/', try again\n"},
        {"2/000102030405060708/f503b69ba27d-00", "line checksum did not match, try same line again\n"},
    };
    for (const Case& c : cases) {
        Dialogue d;
        d.lines = {c.answer};
        EXPECT_FALSE(read_paper_key(repo_id(), d.io())) << c.answer;  // then the end of input aborts
        EXPECT_TRUE(contains(d.shown, c.message)) << c.answer << ": " << d.shown;
        EXPECT_TRUE(contains(d.shown, "\n - aborted\n"));
    }
    // a count that is no number, with a matching checksum
    std::string plain = "x/000102030405060708/f503b69ba27d";
    Dialogue d;
    d.lines = {plain + "-" + sha256_truncated(plain, 2)};
    EXPECT_FALSE(read_paper_key(repo_id(), d.io()));
    EXPECT_TRUE(contains(d.shown, "internal error while parsing length\n"));
    // upper-case hex passes the line checksum, not the repository id
    const std::string lettered(32, '\xab');
    std::string upper = answers_of(paper_key_text(lettered, sample_blob(19)))[0];
    for (char& ch : upper)
        if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
    Dialogue u;
    u.lines = {upper};
    EXPECT_THROW(read_paper_key(lettered, u.io()), RepoIdMismatch);
    // another repository's paper key
    Dialogue o;
    o.lines = {a[0]};
    EXPECT_THROW(read_paper_key(std::string(32, '\x7f'), o.io()), RepoIdMismatch);
}

TEST(PaperKey, BlankAnswerAndYesAborts) {
    const std::vector<std::string> a = answers_of(paper_key_text(repo_id(), sample_blob(19)));
    for (const std::vector<std::string>& lines : {std::vector<std::string>{"", "y"},
                                                  std::vector<std::string>{a[0], " ", "y"}}) {
        Dialogue d;
        d.lines = {lines.begin(), lines.end()};
        d.lines.push_back(a[0]);  // never read
        EXPECT_FALSE(read_paper_key(repo_id(), d.io()));
        EXPECT_TRUE(contains(d.shown, "\n - aborted\n"));
        EXPECT_EQ(d.lines.size(), 1u);
    }
}

TEST(KeyFileText, ImportChecks) {
    const std::string id = repo_id();
    const std::string first = "VESK_KEY " + bin_to_hex(id) + "\n";
    const std::string blob = key_blob_text(real_outer()) + "\n";
    EXPECT_EQ(parse_key_file_text(first + blob, id, "loc", "f"), blob);

    // A well-formed outer record of a version this program does not know.
    EncryptedKey future = EncryptedKey::unpack(real_outer());
    future.version = 2;
    const std::string version2 = future.packb();
    enum class Want { NotKeyFile, Mismatch, Invalid };
    struct Case {
        std::string text;
        Want want;
    } cases[] = {
        {"", Want::NotKeyFile},
        {"hello\n", Want::NotKeyFile},
        {"VESK_KEY", Want::Mismatch},
        {"VESK_KEY " + std::string(64, '0') + "\n" + blob, Want::Mismatch},
        {"VESK_KEY " + bin_to_hex(id), Want::Mismatch},  // no line end
        {first, Want::Invalid},
        {first + "AAAA\n", Want::Invalid},
        {first + "not base64 at all!\n", Want::Invalid},
        {first + key_blob_text(std::string(64, 'x')) + "\n", Want::Invalid},  // not MessagePack
        {first + key_blob_text(version2) + "\n", Want::Invalid},
    };
    for (const Case& c : cases) {
        try {
            parse_key_file_text(c.text, id, "loc", "f");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const NotAVeskKeyFile&) {
            EXPECT_EQ(c.want, Want::NotKeyFile) << c.text;
        } catch (const RepoIdMismatch&) {
            EXPECT_EQ(c.want, Want::Mismatch) << c.text;
        } catch (const KeyfileInvalidError& e) {
            EXPECT_EQ(c.want, Want::Invalid) << c.text;
            EXPECT_EQ(e.exit_code(), 40);
        }
    }
}

TEST(KeyExportPage, TextGoesBeforeEveryTextareaEnd) {
    EXPECT_EQ(insert_before_textareas("<a></textarea><b></textarea>", "K\n"), "<a>K\n</textarea><b>K\n</textarea>");
    EXPECT_EQ(insert_before_textareas("no area", "K"), "no area");
    const std::string page(paperkey_html_template());
    EXPECT_TRUE(contains(page, "</textarea>"));
    // the page holds the key: it must not load anything from anywhere
    for (std::string_view outside : {"src=", "href=", "url(", "@import", "http:", "https:", "<script", "<link"})
        EXPECT_FALSE(contains(page, outside)) << outside;
}

}  // namespace
}  // namespace vesk
