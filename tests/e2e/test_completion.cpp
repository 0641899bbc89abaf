// Shell completion in real interactive shells: bash and zsh run inside a
// private tmux server, keys are typed into them, and the screen is read back
// until the expected completion shows up (bounded wait, no fixed sleeps).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/e2e.h"
#include "support/bytes.h"
#include "support/scratch.h"
#include "vesk/helpers/cmdline.h"

using vesk::test::E2ETest;
using vesk::test::VeskEnv;
using vesk::testsupport::contains;

namespace {


// The standard output of a shell command line and its exit status.
std::pair<int, std::string> run_sh(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool have(const char* program) {
    return run_sh(std::string("command -v ") + program + " >/dev/null 2>&1").first == 0;
}

// One interactive shell in a tmux server of its own; the server is killed
// when the object goes.
class TmuxShell {
public:
    TmuxShell(const std::string& shell_cmd) {
        static int counter = 0;
        socket_ = "vesk-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        started_ = run_sh(tmux() + " new-session -d -s t -x 250 -y 60 " + vesk::shell_quote(shell_cmd) + " 2>&1").first == 0;
    }
    ~TmuxShell() {
        std::string socket_path = run_sh(tmux() + " display-message -p '#{socket_path}' 2>/dev/null").second;
        run_sh(tmux() + " kill-server >/dev/null 2>&1");
        while (!socket_path.empty() && socket_path.back() == '\n') socket_path.pop_back();
        if (!socket_path.empty()) std::filesystem::remove(socket_path);
    }
    TmuxShell(const TmuxShell&) = delete;
    TmuxShell& operator=(const TmuxShell&) = delete;

    bool started() const { return started_; }
    // Waits until the shell has read its start-up file (it prints "ready").
    // A start-up file that runs compinit and the program takes a while on a
    // busy machine.
    bool ready() { return !wait_for([](const std::string& s) { return contains(s, "ready"); }, 30).empty(); }

    // Starts a new case on a cleared screen: the line is dropped (never
    // run), then the text typed and the keys pressed (tmux key names such
    // as "Tab").
    //
    // The line is dropped with editing keys, not with Ctrl-C: bash may leave
    // an interrupt pending while readline goes on, and act on it when it next
    // runs shell code, which is the completion function of the next Tab; that
    // throws the new line away uncompleted. Ctrl-C is kept for a shell that
    // is not at a plain prompt (a continuation prompt after a failed case),
    // and is followed by a command whose output shows that the shell is past
    // it.
    void type(const std::string& text, const std::vector<std::string>& keys) {
        if (!clear_line()) {
            for (int attempt = 0; attempt < 10; ++attempt) {
                send_keys("C-c");
                const std::string mark = "cleared-" + std::to_string(++marks_);
                send_text("echo " + mark);
                send_keys("Enter");
                if (!wait_for([&](const std::string& s) {
                         for (const auto& l : vesk::testsupport::lines_of(s))
                             if (l == mark) return true;
                         return false;
                     }, 10).empty())
                    break;
            }
            clear_line();
        }
        send_text(text);
        for (const auto& k : keys) send_keys(k);
    }
    void send_text(const std::string& text) { run_sh(tmux() + " send-keys -t t -l " + vesk::shell_quote(text)); }
    void send_keys(const std::string& key) { run_sh(tmux() + " send-keys -t t " + key); }

    // The screen once pred holds for it (empty after `seconds` without: a
    // completion runs the program against a repository, which a loaded
    // machine may take many seconds to start).
    template <class Pred>
    std::string wait_for(Pred pred, int seconds = 60) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string screen;
        while (std::chrono::steady_clock::now() < until) {
            screen = run_sh(tmux() + " capture-pane -p -J -t t").second;
            if (screen.find_first_not_of(" \n") != std::string::npos && pred(screen)) return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        last_ = screen;
        return {};
    }
    // What the screen showed when a wait gave up.
    const std::string& last_screen() const { return last_; }

private:
    // Empties the line and the screen; false when the shell shows anything
    // but its prompt afterwards.
    bool clear_line() {
        for (const char* k : {"C-e", "C-u", "C-l"}) send_keys(k);
        return !wait_for([](const std::string& s) { return s.find_first_not_of("$ \n") == std::string::npos; }, 10)
                    .empty();
    }

    std::string tmux() const { return "env -u TMUX tmux -L " + socket_ + " -f /dev/null"; }
    std::string socket_, last_;
    int marks_ = 0;
    bool started_ = false;
};

class CompletionTest : public E2ETest {
protected:
    void SetUp() override {
        if (!have("tmux")) GTEST_SKIP() << "tmux is not installed";
        // A repository whose path holds a blank, with two archives.
        repo_ = env.dir() + "/my repo";
        std::string data = env.write_file("data/file", "some content");
        ASSERT_EQ(vesk({"--repo", repo_, "repo-create", "-e", "none"}).exit_code, 0);
        for (const char* name : {"alpha-1", "beta-1"}) {
            auto r = vesk({"--repo", repo_, "create", name, env.dir() + "/data"});
            ASSERT_EQ(r.exit_code, 0) << r;
        }
        auto ids = vesk({"--repo", repo_, "repo-list", "--format", "{archive} {id}{NL}"});
        ASSERT_EQ(ids.exit_code, 0) << ids;
        std::istringstream lines(ids.out);
        std::string name, id;
        while (lines >> name >> id) ids_[name] = id;
        ASSERT_EQ(ids_.size(), 2u) << ids.out;
        bindir_ = std::filesystem::path(VeskEnv::binary()).parent_path().string();
    }

    // The shell command that starts shell with its start-up file written for
    // it. The shell works in the directory "cwd" and knows the function
    // vesk_args, which prints each of its arguments as "<ARG>" on a line.
    std::string start_command(const std::string& shell) {
        const std::string cwd = env.dir() + "/cwd";
        std::filesystem::create_directories(cwd);
        const std::string common = "cd " + vesk::shell_quote(cwd) + "\nvesk_args() { printf '<%s>\\n' \"$@\"; }\n";
        std::string env_vars = "env -i HOME=" + vesk::shell_quote(env.home()) + " TMPDIR=" + vesk::shell_quote(env.dir()) + " TZ=UTC TERM=xterm LANG=C.UTF-8 PATH=" +
                               vesk::shell_quote(bindir_ + ":/usr/bin:/bin");
        if (shell == "bash") {
            std::string rc = env.write_file("bashrc",
                                            "PS1='$ '\n" + common +
                                            "source <(vesk completion bash)\n"
                                            "echo ready\n");
            return env_vars + " bash --noprofile --rcfile " + vesk::shell_quote(rc) + " -i";
        }
        env.write_file("zdot/.zshrc",
                       "PROMPT='$ '\n" + common +
                       "autoload -Uz compinit && compinit -u -D\n"
                       "source <(vesk completion zsh)\n"
                       "echo ready\n");
        return env_vars + " ZDOTDIR=" + vesk::shell_quote(env.dir() + "/zdot") + " zsh -i";
    }

    // The shortest prefix of alpha-1's id that beta-1's id does not share.
    std::string unique_id_prefix() {
        const std::string &a = ids_["alpha-1"], &b = ids_["beta-1"];
        size_t k = 0;
        while (k < a.size() && a[k] == b[k]) ++k;
        return a.substr(0, k + 1);
    }

    void run_cases(const std::string& shell) {
        TmuxShell sh(start_command(shell));
        ASSERT_TRUE(sh.started()) << shell;
        ASSERT_TRUE(sh.ready()) << shell << " did not start:\n" << sh.last_screen();
        // bash lists ambiguous candidates on the second Tab, zsh on the first.
        const std::vector<std::string> list_keys =
            shell == "bash" ? std::vector<std::string>{"Tab", "Tab"} : std::vector<std::string>{"Tab"};
        const std::string repo_word = vesk::shell_quote(repo_);
        const std::string aid = "aid:" + ids_["alpha-1"].substr(0, 8);
        struct Case {
            std::string what, typed;
            std::vector<std::string> keys;
            std::vector<std::string> expected, absent;
        } cases[] = {
            {"sort keys after a comma", "vesk repo-list --sort-by=timestamp,na", {"Tab"},
             {"--sort-by=timestamp,name "}, {}},
            {"files-cache modes after ctime", "vesk create --files-cache=ctime,", list_keys, {"size", "inode"},
             {"mtime", "disabled"}},
            {"help topics", "vesk help pla", {"Tab"}, {"vesk help placeholders "}, {}},
            {"subcommands", "vesk repo-cr", {"Tab"}, {"vesk repo-create "}, {}},
            {"archive names from the repository", "vesk -r " + repo_word + " list al", {"Tab"},
             {"list alpha-1 "}, {}},
            {"archive ids from the repository", "vesk --repo=" + repo_word + " info aid:" + unique_id_prefix(),
             {"Tab"}, {aid + " "}, {}},
            {"group subcommands", "vesk key exp", {"Tab"}, {"vesk key export "}, {}},
            {"fixed words", "vesk create --compression zs", {"Tab"}, {"--compression zstd,3 "}, {}},
        };
        for (const auto& c : cases) {
            sh.type(c.typed, c.keys);
            std::string screen = sh.wait_for([&](const std::string& s) {
                for (const auto& e : c.expected)
                    if (!contains(s, e)) return false;
                return true;
            });
            EXPECT_FALSE(screen.empty()) << shell << ": " << c.what << "\n" << sh.last_screen();
            for (const auto& a : c.absent) EXPECT_FALSE(contains(screen, a)) << shell << ": " << c.what << "\n" << screen;
        }
        // A repository option that is a command substitution stays a word:
        // completing behind it runs nothing.
        std::string canary = env.dir() + "/canary-" + shell;
        // Keys typed after Tab are read once the completion is done.
        for (const std::string& line : {"vesk -r \"$(touch " + canary + ")\" list a",
                                       "vesk --repo=$(touch " + canary + ") info aid:0"}) {
            sh.type(line, {"Tab"});
            sh.send_text(" zzend");
            EXPECT_FALSE(sh.wait_for([](const std::string& s) { return contains(s, "zzend"); }).empty())
                << shell << "\n" << sh.last_screen();
        }
        EXPECT_FALSE(std::filesystem::exists(canary)) << shell << " evaluated a command-line word";
    }

    // Names that need quoting on a command line, completed in every way of
    // typing them: what is inserted must read back as exactly the name.
    void run_quoting_cases(const std::string& shell) {
        for (const char* name : {"my archive", "it's $HOME"}) {
            auto r = vesk({"--repo", repo_, "create", name, env.dir() + "/data"});
            ASSERT_EQ(r.exit_code, 0) << r;
        }
        auto t = vesk({"--repo", repo_, "tag", "--add", "q\"t*", "alpha-1"});
        ASSERT_EQ(t.exit_code, 0) << t;
        // An unquoted "*" would match this file.
        env.write_file("cwd/q\"t-file", "");
        TmuxShell sh(start_command(shell));
        ASSERT_TRUE(sh.started()) << shell;
        ASSERT_TRUE(sh.ready()) << shell << " did not start:\n" << sh.last_screen();
        const std::string info = "vesk -r " + vesk::shell_quote(repo_) + " info ";
        struct Case {
            std::string typed, last_args;  // the last arguments as vesk_args prints them
        } cases[] = {
            {info + "my", "<info>\n<my archive>\n"},
            {info + "'my", "<info>\n<my archive>\n"},
            {info + "\"my", "<info>\n<my archive>\n"},
            {info + "my\\ a", "<info>\n<my archive>\n"},
            {info + "it", "<info>\n<it's $HOME>\n"},
            {info + "'it", "<info>\n<it's $HOME>\n"},
            {info + "\"it", "<info>\n<it's $HOME>\n"},
            {"vesk -r " + vesk::shell_quote(repo_) + " tag --remove q", "<--remove>\n<q\"t*>\n"},
        };
        for (const auto& c : cases) {
            // Completed, then run as the arguments of vesk_args. The
            // completion asks the repository: the line is taken up again only
            // once it has grown, so that a slow query cannot meet the keys
            // typed after it.
            sh.type(c.typed, {"Tab"});
            const std::string line = "$ " + c.typed;
            EXPECT_FALSE(sh.wait_for([&](const std::string& s) {
                              for (const auto& l : vesk::testsupport::lines_of(s))
                                  if (l.rfind(line, 0) == 0 && l.size() > line.size()) return true;
                              return false;
                          }).empty())
                << shell << ": " << c.typed << " was not completed\n" << sh.last_screen();
            sh.send_keys("C-a");
            sh.send_text("vesk_args ");
            sh.send_keys("Enter");
            EXPECT_FALSE(sh.wait_for([&](const std::string& s) { return contains(s, c.last_args + "$"); }).empty())
                << shell << ": " << c.typed << "\n" << sh.last_screen();
        }
    }

    std::string repo_, bindir_;
    std::map<std::string, std::string> ids_;
};

TEST_F(E2ETest, CompletionScriptsAreValidShell) {
    for (const std::string& shell : {std::string("bash"), std::string("zsh")}) {
        auto r = vesk({"completion", shell});
        ASSERT_EQ(r.exit_code, 0) << r;
        if (shell == "bash") {
            EXPECT_TRUE(contains(r.out, "_vesk_complete_archive()")) << shell;
            EXPECT_TRUE(contains(r.out, "_vesk_complete_sortby() { _vesk_comma_list \"$1\" \"timestamp archive name id tags host user\"; }"));
            EXPECT_TRUE(contains(r.out, "['vesk repo-list|--sort-by']=_vesk_complete_sortby")) << shell;
        }
        if (!have(shell.c_str())) {
            std::cout << "[ SKIPPED  ] " << shell << " is not installed: syntax not checked\n";
            continue;
        }
        std::string file = env.write_file("completion." + shell, r.out);
        EXPECT_EQ(run_sh(shell + " -n " + vesk::shell_quote(file) + " 2>&1").first, 0) << shell;
    }
    auto bad = vesk({"completion", "fish"});
    EXPECT_EQ(bad.exit_code, 2) << bad;
}

TEST_F(E2ETest, BashCompletersOfferWhatTheRulesAllow) {
    // The completers called directly, with a stand-in for the program that
    // records its arguments and answers every repo-list query.
    auto script = vesk({"completion", "bash"});
    ASSERT_EQ(script.exit_code, 0) << script;
    std::string completion = env.write_file("completion.bash", script.out);
    std::string args_file = env.dir() + "/args";
    struct Case {
        std::string call, expected;  // the candidates joined by "|"
    } cases[] = {
        {"_vesk_complete_sortby --sort-by=timestamp,na", "--sort-by=timestamp,name"},
        {"_vesk_complete_sortby ''", "timestamp|archive|name|id|tags|host|user"},
        {"_vesk_complete_sortby name,", "name,timestamp|name,archive|name,id|name,tags|name,host|name,user"},
        {"_vesk_complete_sortby timestamp,name,t", "timestamp,name,tags"},
        {"_vesk_complete_sortby x", ""},
        {"_vesk_complete_filescachemode ''", "ctime|mtime|size|inode|rechunk|disabled"},
        {"_vesk_complete_filescachemode ctime,", "ctime,size|ctime,inode|ctime,rechunk"},
        {"_vesk_complete_filescachemode size,", "size,ctime|size,mtime|size,inode|size,rechunk"},
        {"_vesk_complete_filescachemode --files-cache=mtime,s", "--files-cache=mtime,size"},
        {"_vesk_complete_filescachemode disabled,", ""},
        {"_vesk_complete_filescachemode d", "disabled"},
        {"_vesk_complete_tags ''", R"(a|b|c|q\"t\*)"},
        {"_vesk_complete_tags b", "b"},
        {"_vesk_complete_tags --set=c", "--set=c"},
        // Written to read back as the value: backslashes where no quote is
        // open, else what the open quote needs (readline replaces only the
        // text after it).
        {"_vesk_complete_tags q", R"(q\"t\*)"},
        {R"(_vesk_complete_tags "--add='q")", R"(q"t*)"},
        {R"(_vesk_complete_tags '--add="q')", R"(q\"t*)"},
        {"_vesk_complete_archive aid:AB", "aid:abcdef01|aid:abcd9999"},
        {"_vesk_complete_archive aid:abcde", "aid:abcdef01"},
        {"_vesk_complete_archive aid:xyz", ""},
        {"_vesk_complete_archive al", R"(alpha|al\ pha)"},
        {R"(_vesk_complete_archive 'al\ ')", R"(al\ pha)"},
        {R"(_vesk_complete_archive "'al")", "alpha|al pha"},
        {"_vesk_complete_archive it", R"(it\'s\ \$HOME)"},
        {R"(_vesk_complete_archive "'it")", R"(it'\''s $HOME)"},
        {R"(_vesk_complete_archive '"it')", R"(it's \$HOME)"},
        {R"(_vesk_complete_archive '"it'"'"'s $')", R"(it's \$HOME)"},
        {"_vesk_complete_archive 'a*'", ""},
        {"_vesk_complete_compression_spec zs", "zstd,3"},
        {"_vesk_complete_chunker_params buz", "buzhash,19,23,21,4095|buzhash64,19,23,21,4095"},
        {"_vesk_complete_relative_time ''", "60S|60M|24H|7d|4w|12m|1000y"},
        {"_vesk_complete_file_size 1", "1G|10G|100G|1T"},
        {"_vesk_help_topics pla", "placeholders"},
        {"_vesk_help_topics repo-c", "repo-compress|repo-create"},
    };
    std::string body = "source " + vesk::shell_quote(completion) +
                       "\n"
                       "vesk() {\n"
                       "  printf '%s\\n' \"$*\" >" + vesk::shell_quote(args_file) + "\n"
                       "  case $* in\n"
                       "    *'{tags}'*) printf '%s\\n' 'a, b' 'b,c' ' ' '' 'q\"t*' ;;\n"
                       "    *'{id}{NL}'*) printf '%s\\n' ABCDEF0123456789 abcd999999999999 0123ffff00000000 ;;\n"
                       "    *'{archive}{NL}'*) printf '%s\\n' alpha beta 'al pha' \"it's \\$HOME\" ;;\n"
                       "  esac\n"
                       "}\n"
                       "COMP_WORDS=(vesk -r \"'/x y'\" list '') COMP_CWORD=4\n";
    for (const auto& c : cases)
        body += "COMPREPLY=(); " + c.call + "; (IFS='|'; printf '%s\\n' \"${COMPREPLY[*]}\")\n";
    body += "COMPREPLY=(); _vesk_complete_timestamp ''; printf '%s\\n' \"${COMPREPLY[*]}\"\n";
    std::string file = env.write_file("cases.bash", body);
    auto [status, out] = run_sh("bash --noprofile --norc " + vesk::shell_quote(file) + " 2>&1");
    ASSERT_EQ(status, 0) << out;
    auto lines = vesk::testsupport::lines_of(out);
    const size_t n = std::size(cases);
    ASSERT_EQ(lines.size(), n + 1) << out;
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(lines[k], cases[k].expected) << cases[k].call;
    EXPECT_TRUE(std::regex_match(lines[n], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << lines[n];
    // The repository option of the words, unquoted but not evaluated; no
    // prompt, a short lock wait.
    EXPECT_EQ(vesk::testsupport::read_file(args_file), "--repo /x y --lock-wait 1 repo-list --format {archive}{NL}\n");
}

TEST_F(CompletionTest, BashCompletesFromTheParserAndTheRepository) { run_cases("bash"); }

TEST_F(CompletionTest, ZshCompletesFromTheParserAndTheRepository) {
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
    run_cases("zsh");
}

TEST_F(CompletionTest, BashQuotesWhatItCompletes) { run_quoting_cases("bash"); }

TEST_F(CompletionTest, ZshQuotesWhatItCompletes) {
    if (!have("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh installs it)";
    run_quoting_cases("zsh");
}

}  // namespace
