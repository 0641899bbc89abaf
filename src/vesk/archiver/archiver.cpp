/*
 * Takes a process from its command line to its exit code: main installs signal handling, has
 * Archiver parse the arguments, runs the chosen command and turns whatever was thrown into output
 * and a code. Parsing yields one Args record that passes by reference through get_args, run and
 * run_command, where the handler name stored in it selects an entry of the command table. Steps up
 * to parsing report failures straight to stderr, because logging is only fully configured in run;
 * later failures go through the logger. Archiver's fields (lock_wait, log_json, output_list,
 * output_filter) carry per-command state and are reset or set anew before each handler runs.
 */
#include "vesk/archiver/archiver.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "vesk/archiver/commands.h"
#include "vesk/helpers/passphrase.h"
#include "vesk/archiver/option_groups.h"
#include "vesk/archiver/prerun.h"
#include "vesk/archiver/wrappers.h"
#include "vesk/chunkers/reader.h"
#include "vesk/compress.h"
#include "vesk/crypto/low_level.h"
#include "vesk/fuse_impl.h"
#include "vesk/hashindex.h"
#include "vesk/helpers/activity.h"
#include "vesk/helpers/clock.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/fdio.h"
#include "vesk/helpers/formatters.h"
#include "vesk/helpers/json.h"
#include "vesk/helpers/jsonout.h"
#include "vesk/helpers/location.h"
#include "vesk/helpers/msgpack.h"
#include "vesk/helpers/profiler.h"
#include "vesk/helpers/signals.h"
#include "vesk/helpers/stdstreams.h"
#include "vesk/helpers/sysinfo.h"
#include "vesk/helpers/text.h"
#include "vesk/helpers/textfmt.h"
#include "vesk/helpers/time.h"
#include "vesk/item.h"
#include "vesk/logger.h"
#include "vesk/logsetup.h"
#include "vesk/platform/base.h"
#include "vesk/platform/linux.h"
#include "vesk/testsuite/startup.h"
#include "vesk/version.h"

namespace vesk::archiver {

using argparse::ArgList;
using argparse::ArgumentError;
using argparse::ArgValue;
using argparse::ParserExit;

namespace {

auto archiver_logger = create_logger("vesk.archiver");

// Without a slash the whole text is returned; a path ending in a slash gives an empty name. For
// "/usr/bin/vesk" the last slash is at 8, so the text from 9 on, "vesk", remains.
std::string basename_of(std::string_view p) {
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The demangled type of the exception being handled and its text: the trace
// of a failure that is none of the program's error classes.
std::string current_exception_trace(const std::exception& e) {
    // The type can only be asked for while an exception is being handled, so callers must be
    // inside a catch block; outside one the plain word "exception" stays.
    std::string type = "exception";
    if (std::type_info* t = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* d = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        type = (status == 0 && d) ? d : t->name();
        // The demangled name comes from malloc and is owned here. It has been copied into type by
        // now, and freeing null after a failed demangling does nothing.
        std::free(d);
    }
    return "Failure of type " + type + ": " + e.what() + "\n";
}

// ---------------------------------------------------------------- signal reports

void sig_info_handler() {
    if (auto line = activity::report_line()) archiver_logger.info("%s", *line);
}

// Writes the current stack to stderr without the logger, so it appears at any log level. The
// header line goes first, and if even that cannot be written the stack is left out too.
void sig_trace_handler() {
    time_t now = static_cast<time_t>(current_clock().wall_us() / 1000000);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    try {
        write_all(STDERR_FILENO, std::string("\nReceived SIGUSR2 at ") + when + ", dumping trace...\n");
    } catch (const OSError&) {
        return;  // a diagnostic asked for by signal must not fail the command
    }
    void* frames[128];
    int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// A crash still tells where it happened: the stack of the crashing thread goes
// to stderr, then the signal takes its default course.
void fatal_signal_dump(int sig) {
    // The last branch needs no test of its own: install_fatal_signal_dump registers this handler
    // for exactly these five signals.
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL  ? "SIGILL" : "SIGABRT";
    // Inside a crash handler nothing can be done about a failed write, and
    // nothing that throws or allocates may run.
    (void)!::write(STDERR_FILENO, "Fatal signal ", 13);
    (void)!::write(STDERR_FILENO, name, std::strlen(name));
    (void)!::write(STDERR_FILENO, ", stack of the failing thread:\n", 31);
    void* frames[128];
    int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Prepares what the crash handler cannot set up for itself once the process has failed: a loaded
// unwinder and a stack to run on.
void install_fatal_signal_dump() {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    // Static because the kernel keeps using this memory after the function returns. A stack
    // overflow arrives as SIGSEGV with no room left on the normal stack, so without these 65536
    // bytes the handler could not run at all.
    static char alt_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_dump;
    sigemptyset(&sa.sa_mask);
    // SA_ONSTACK moves the handler to the alternate stack. SA_RESETHAND restores the default
    // action on entry, so a second fault of the same kind inside the handler ends the process
    // instead of entering it again.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
}

// ---------------------------------------------------------------- hooks

// A test-only stand-in for a long-running command: waits (checking signals)
// for the given number of seconds before the handler runs, and fails like a
// command that noticed a first Ctrl-C. Only reachable through this variable.
void testonly_block() {
    // Unset and empty both mean no wait. Text that is not a number becomes 0 through atof, so the
    // loop is skipped but the signal checks after it still run.
    const char* v = std::getenv("VESK_TESTONLY_BLOCK_SECONDS");
    if (!v || !*v) return;
    double seconds = std::atof(v);
    archiver_logger.info("test-only block: waiting %s seconds", v);
    const double end = current_clock().monotonic() + seconds;
    // Sleeps in steps of 5 ms so that check_signals gets its turn about 200 times a second,
    // however long the whole wait is.
    while (current_clock().monotonic() < end) {
        check_signals();
        current_clock().sleep(0.005);
    }
    check_signals();
    // Tested only once the wait is over: a first Ctrl-C does not shorten the loop by this test, it
    // makes the command fail at its end.
    if (sig_int()) throw Error("Got Ctrl-C / SIGINT.");
}

// The profile of --debug-profile: where the handler spent its time, per
// function, in the MessagePack form of vesk/helpers/profiler.h.
class Profile {
public:
    // Opens the file before the command starts, so a path that cannot be written fails the run at
    // once rather than after the work. Timing and profiler start last and leave the opening out of
    // the measurement.
    explicit Profile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) throw Error(OSError(errno, path).what());
        start_ = current_clock().monotonic();
        profiler_.start();
    }
    // Covers the case where finish did not get as far as closing the file; otherwise fd_ is -1
    // here and only the profiler is stopped again.
    ~Profile() {
        profiler_.stop();
        if (fd_ >= 0) ::close(fd_);
    }
    // Called on success and from inside a catch block just before the command's exception is
    // rethrown. It is noexcept and swallows its own failures so that neither the command's result
    // nor its exception is replaced.
    void finish(std::string_view handler, bool failed) noexcept {
        profiler_.stop();
        try {
            ProfileData data = profiler_.result();
            data.handler = std::string(handler);
            data.failed = failed;
            data.wall_seconds = current_clock().monotonic() - start_;
            struct rusage ru {};
            ::getrusage(RUSAGE_SELF, &ru);
            // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
            auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
            data.user_seconds = secs(ru.ru_utime);
            data.system_seconds = secs(ru.ru_stime);
            // Linux reports the peak resident size in KiB already, so no conversion is needed.
            data.max_rss_kib = static_cast<int64_t>(ru.ru_maxrss);
            write_all(fd_, data.packb(), {.name = path_});
            // The member is cleared before closing, so that a failing close is not repeated by the
            // destructor on a descriptor number that may by then belong to another file.
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) throw OSError(errno, path_);
        } catch (const std::exception& e) {
            archiver_logger.warning("The profile could not be written: %s", e.what());
        } catch (...) {
            // The profile is a by-product: whatever else failed must not end the run.
        }
    }

private:
    std::string path_;
    int fd_ = -1;
    double start_ = 0;
    Profiler profiler_;
};

// What the frame reads of a parsed record: the handler it selects, and the
// switches that the frame checks or sets up logging for. The frame serves
// every command and only some have each switch, so an absent one is off.
struct FrameArgs {
    std::string func;           // the handler's name; empty: no command was given
    std::string fallback_func;  // a command group given without its command
    std::vector<std::string> paths;
    bool stats = false, dry_run = false;
    bool output_list = false, list_kept = false, list_pruned = false;
    bool paths_from_stdin = false, paths_from_command = false, content_from_command = false;
    // Takes a snapshot: later changes to args do not show in it. parse_args therefore builds it
    // only after pattern roots have been added to the paths.
    static FrameArgs from(const Args& args) {
        FrameArgs f;
        // The key can be present without holding a string, so its type is tested as well; in that
        // case func stays empty, which get_func reads as no command.
        if (args.has("func") && args.at("func").is_str()) f.func = args.get_str("func");
        if (args.has("fallback_func") && args.at("fallback_func").is_str())
            f.fallback_func = args.get_str("fallback_func");
        f.paths = args.find_list("paths");
        f.stats = args.find_flag("stats");
        f.dry_run = args.find_flag("dry_run");
        f.output_list = args.find_flag("output_list");
        f.list_kept = args.find_flag("list_kept");
        f.list_pruned = args.find_flag("list_pruned");
        f.paths_from_stdin = args.find_flag("paths_from_stdin");
        f.paths_from_command = args.find_flag("paths_from_command");
        f.content_from_command = args.find_flag("content_from_command");
        return f;
    }
};

}  // namespace

// Flushes each time, so the text is out before anything is written to stderr next.
void write_stdout(std::string_view text) {
    stdout_wrapper().write(text);
    stdout_wrapper().flush();
}

// Must be called while e is being handled, because the type in the trace is taken from the
// exception in flight and not from e.
std::string format_tb(const std::exception& e, std::string_view msgid, std::string_view message) {
    std::string trace = current_exception_trace(e);
    return "\nError:\n\n" + std::string(msgid) + ": " + std::string(message) +
           "\n\nIf reporting bugs, please include the following:\n\n" + trace + "\n" + sysinfo() + "\n";
}

// ---------------------------------------------------------------- Archiver

Archiver::Archiver(std::optional<int64_t> lw, std::optional<std::string> p) : prog(std::move(p)) { lock_wait = lw; }

Archiver::~Archiver() = default;

// Builds the parser on first use and keeps it; the reference stays valid as long as this Archiver
// does.
const argparse::ArgumentParser& Archiver::parser() {
    if (!parser_) build_parser();
    return *parser_;
}

// Sets up the top level in full but registers commands and groups only as callbacks, which run
// when a command line or a help text needs them. Whatever the callbacks refer to must therefore
// outlive this function.
void Archiver::build_parser() {
    common_options_ = std::make_unique<CommonOptions>();
    std::string name = prog.value_or("vesk");
    // Applied at the main, group and command level alike, so paths and patterns have a value
    // wherever parsing ends.
    auto set_list_defaults = [](argparse::ArgumentParser& p) {
        p.set_default("paths", ArgList{});
        p.set_default(PATTERNS_DEST, ArgValue::of_any(PatternArgs{}));
    };

    auto main_parser = std::make_unique<argparse::ArgumentParser>(name, /*add_help=*/false);
    main_parser->description = "Vesk - Deduplicated Backups";
    main_parser->set_default("fallback2_func", "do_maincommand_help");
    set_list_defaults(*main_parser);
    main_parser->add_argument("-V", "--version").version_text("%(prog)s " + std::string(VERSION))
        .help("show version number and exit");
    main_parser->add_argument("--cockpit").dest("cockpit").store_true().help("Start the Vesk TUI");
    // Common options are accepted at three levels, each under its own suffix, and only this level
    // supplies defaults. parse_args later calls resolve to bring the levels together.
    common_options_->add_common_group(*main_parser, SUFFIX_MAIN, /*provide_defaults=*/true);

    // Under this program name there is a single command: no subparsers and no templates are made,
    // and do_mount is the handler without being named on the command line.
    if (name == "veskfs") {
        build_parser_veskfs(*main_parser);
        main_parser->set_default("func", "do_mount");
        parser_ = std::move(main_parser);
        return;
    }

    // Parent for the group parsers; the next one is the parent for command parsers. They differ in
    // the suffix under which common options are stored, so the same option can be given at both
    // levels.
    mid_template_ = std::make_unique<argparse::ArgumentParser>(name, false);
    set_list_defaults(*mid_template_);
    common_options_->add_common_group(*mid_template_, SUFFIX_MID);
    sub_template_ = std::make_unique<argparse::ArgumentParser>(name, false);
    set_list_defaults(*sub_template_);
    common_options_->add_common_group(*sub_template_, SUFFIX_SUB);

    auto& subs = main_parser->add_subparsers("required arguments", "<command>");
    // Each command's parser is built when it is first needed: a start builds
    // the one it runs, a help or the completion those it walks. The templates
    // and the command table outlive the parsers.
    const argparse::ArgumentParser* sub_template = sub_template_.get();
    const argparse::ArgumentParser* mid_template = mid_template_.get();
    // Captures the template pointer by value and the spec by reference, since the callback runs
    // after this function has returned. A spec must for that reason be an element of the command
    // table, never a temporary.
    auto add_command = [sub_template](argparse::SubParsers& target, const CommandSpec& spec) {
        target.add_lazy_parser(
            std::string(spec.name), std::string(spec.help),
            [sub_template, &spec](argparse::ArgumentParser& p) {
                p.add_parent(*sub_template);
                spec.build_parser(p);
                p.set_default("func", std::string(spec.handler_name));
            },
            false);
    };
    // Makes a group appear once although each of its commands carries its name. With table rows
    // g/x, z, g/y the top level lists g, then z; y is skipped here and picked up when g's own
    // parser is built.
    std::set<std::string_view> groups_added;
    for (const auto& spec : command_table()) {
        if (spec.group.empty()) {
            add_command(subs, spec);
            continue;
        }
        if (!groups_added.insert(spec.group).second) continue;
        const GroupSpec* g = find_group(spec.group);
        if (!g) throw ProgrammingError("command group without a spec: " + std::string(spec.group));
        // A group comes where its first command is; its commands in table order.
        subs.add_lazy_parser(
            std::string(g->name), std::string(g->help),
            [mid_template, g, add_command](argparse::ArgumentParser& gp) {
                gp.description = std::string(g->description);
                gp.epilog = std::string(g->epilog);
                gp.add_parent(*mid_template);
                // Lets get_func find this group's help when the group is given without a command;
                // a command's own parser sets func, which is looked at first.
                gp.set_default("fallback_func", std::string(g->name));
                auto& gsubs = gp.add_subparsers("required arguments", "<command>");
                for (const auto& member : command_table())
                    if (member.group == g->name) add_command(gsubs, member);
            },
            false);
    }
    parser_ = std::move(main_parser);
}

// Tries a named handler, then a group without a command, then no command at all. The last two set
// help_of instead of command, and run_command relies on that difference.
Archiver::Selected Archiver::get_func(const Args& args) {
    const auto& main_parser = parser();
    const FrameArgs given = FrameArgs::from(args);
    Selected s;
    if (!given.func.empty()) {
        s.name = given.func;
        s.command = find_command_by_handler(s.name);
        // Handler names are set by the parser, not typed by the user, so a name that the table
        // does not have is an error in the program and not in the command line.
        if (!s.command) throw ProgrammingError("no handler " + s.name);
        return s;
    }
    if (!given.fallback_func.empty()) {
        s.name = "do_subcommand_help";
        s.help_of = main_parser.find_subparser(given.fallback_func);
        return s;
    }
    s.name = "do_maincommand_help";
    s.help_of = &main_parser;
    return s;
}

// Order matters here: common options are resolved and pattern roots merged first, then
// combinations are checked, and only then come the steps that change process state or replace
// placeholders.
Args Archiver::parse_args(const std::vector<std::string>& args, const argparse::ParseOptions& options) {
    const auto& main_parser = parser();
    // Running the program without arguments is treated as a request for help.
    std::vector<std::string> argv = args.empty() ? std::vector<std::string>{"-h"} : args;
    Args ns = main_parser.parse_args(argv, options);
    common_options_->resolve(ns);

    // Root paths of pattern lines come after the PATH arguments.
    if (ns.has(PATTERN_ROOTS_DEST)) {
        // The helper key is removed even when its list is empty, so later code sees paths only.
        // With PATH /a and roots /b and /c, paths becomes /a, /b, /c.
        ArgList roots = ns.get_list(PATTERN_ROOTS_DEST);
        ns.erase(PATTERN_ROOTS_DEST);
        if (!roots.empty()) {
            ArgList paths = ns.has("paths") && ns.at("paths").is_list() ? ns.get_list("paths") : ArgList{};
            paths.insert(paths.end(), roots.begin(), roots.end());
            ns.set("paths", std::move(paths));
        }
    }

    // Taken after the merge, so a create whose only roots come from pattern lines passes the check
    // for at least one PATH below.
    const FrameArgs given = FrameArgs::from(ns);
    const CommonArgs common = CommonArgs::from(ns);
    const std::string& func = given.func;
    const ArgList& paths = given.paths;
    // Throws, so the first rule that is broken ends parsing and the later checks may assume that
    // the earlier ones held.
    auto fail = [&](const std::string& msg) { throw ArgumentError(&main_parser, msg); };
    if (func == "do_create" && !paths.empty() && given.paths_from_stdin)
        fail("Must not pass PATH with --paths-from-stdin.");
    // With JSON logging both are allowed together.
    if (common.progress && given.output_list && !common.log_json)
        fail("Options --progress and --list do not play nicely together.");
    // An empty list is accepted only when the paths come from stdin. In the two command modes PATH
    // holds the command to run, which explains the different message.
    if (func == "do_create" && paths.empty()) {
        if (given.content_from_command || given.paths_from_command)
            fail("No command given.");
        else if (!given.paths_from_stdin)
            fail("Need at least one PATH argument.");
    }

    // A command line taken only for a few of its values changes nothing.
    if (options.side_effect_free) return ns;

    // The location is read without asking whether it exists, so a parser that offers timestamp
    // must define location too. A location that is not valid is left as it is.
    if (ns.has("timestamp") && !ns.is_none("timestamp")) {
        const DateTime& ts = ns.get<DateTime>("timestamp");
        override_timestamp(ts);
        const Location& loc = ns.get<Location>("location");
        if (loc.valid) ns.set("location", ArgValue::of_any(loc.with_timestamp(ts)));
    }
    // Only string values are expanded; an option that was not given and holds no string keeps its
    // value.
    for (const char* key : {"name", "other_name", "newname", "comment"}) {
        if (ns.has(key) && ns.at(key).is_str()) ns.set(key, replace_placeholders(ns.get_str(key)));
    }
    if (ns.has("match_archives") && ns.at("match_archives").is_list()) {
        ArgList expanded;
        for (const auto& m : ns.get_list("match_archives")) expanded.push_back(replace_placeholders(m));
        ns.set("match_archives", std::move(expanded));
    }
    return ns;
}

Args Archiver::get_args(const std::vector<std::string>& argv, const std::optional<std::string>& cmd) {
    // Drops the program name. An argv with one element or none gives an empty list, which
    // parse_args turns into the help request.
    std::vector<std::string> own(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    Args args = parse_args(own);
    // The second command line matters only when our own arguments already select the server; for
    // any other command it is not even split into words.
    if (!cmd || FrameArgs::from(args).func != "do_serve") return args;

    // Started as an SSH forced command: the client's command line may choose
    // the lock wait, log level and debug topics, nothing else. It is parsed
    // without side effects, and one that does not parse is ignored: its text
    // must not reach the client through the channel.
    std::vector<std::string> words;
    try {
        words = shell_split(*cmd);
    } catch (const std::exception&) {
        if (logging_configured()) archiver_logger.debug("ignoring SSH_ORIGINAL_COMMAND: it cannot be split into words");
        return args;
    }
    // Skips leading VAR=value words and then the program name. For "A=1 vesk serve --lock-wait 5"
    // k stops at 1, and the words from 2 on are parsed: serve, --lock-wait, 5.
    size_t k = 0;
    while (k < words.size() && words[k].find('=') != std::string::npos) ++k;
    if (k >= words.size()) return args;
    std::vector<std::string> client_argv(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
    try {
        // A separate Archiver keeps this parse away from our own state, and the side-effect-free
        // option makes parse_args return before it overrides the timestamp or replaces
        // placeholders.
        Archiver client(std::nullopt, prog);
        Args client_args = client.parse_args(client_argv, argparse::ParseOptions{true});
        // The client's line must itself be a serve command; otherwise nothing is taken from it and
        // args stays as our own command line made it.
        if (FrameArgs::from(client_args).func == "do_serve") {
            for (const char* key : {"lock_wait", "log_level", "debug_topics"})
                args.set(key, client_args.at(key));
        }
    } catch (const std::exception&) {
        if (logging_configured()) archiver_logger.debug("ignoring SSH_ORIGINAL_COMMAND: it does not parse");
    }
    return args;
}

// The server skips the runtime check but not the other two. This runs after logging is set up,
// because the self-test reports through the logger.
void Archiver::prerun_checks(bool is_serve) {
    if (!is_serve) check_runtime();
    check_extension_modules();
    testsuite::selftest(archiver_logger);
}

// Does the steps that belong to the process as a whole, then hands over to run_command for those
// of a single command. Failures are thrown, and main turns them into an exit code.
int Archiver::run(Args& args) {
    CommonArgs common = CommonArgs::from(args);
    // Before logging is set up: a log file of the logging configuration gets it too.
    ::umask(static_cast<mode_t>(common.umask));
    Selected sel = get_func(args);
    bool is_serve = sel.name == "do_serve";
    // The server never uses the JSON form, whatever the option says. The member set here also
    // decides how print_warning and print_file_status write their lines.
    log_json = common.log_json && !is_serve;

    SetupLoggingOptions lo;
    lo.level = common.log_level;
    lo.is_serve = is_serve;
    lo.log_json = log_json;
    setup_logging(lo);

    // Changes args itself, so run_command sees the switch and opens the progress logger on the
    // server without the option being given.
    if (is_serve) args.set("progress", true);
    // These output lines are logged at INFO, so a logger at WARNING hides them: switches work
    // through levels, and the code that logs need not ask about them.
    auto level_for = [](bool on) { return on ? loglevel::INFO : loglevel::WARNING; };
    get_logger("vesk.output.show-version").set_level(level_for(common.show_version));
    get_logger("vesk.output.show-rc").set_level(level_for(common.show_rc));
    // A topic without a dot is short for one below vesk.debug: "files" becomes "vesk.debug.files",
    // while a name with a dot is used unchanged.
    for (const auto& topic : common.debug_topics) {
        std::string name = topic.find('.') == std::string::npos ? "vesk.debug." + topic : topic;
        archiver_logger.debug("Enabling debug topic %s", name);
        get_logger(name).set_level(loglevel::DEBUG);
    }
    if (common.show_version) create_logger("vesk.output.show-version").info("veskbackup version %s", VERSION);

    prerun_checks(is_serve);
    if (!msgpack::is_supported_msgpack()) {
        archiver_logger.error("The MessagePack library of this build is not a supported version. Terminating.");
        archiver_logger.error("This is a fault of the build: it must use a supported version of the library.");
        archiver_logger.error("Do not contact the Vesk support about this; report it to whoever built this program.");
        throw Error("unsupported msgpack version");
    }
    if (msgpack::is_slow_msgpack())
        archiver_logger.warning("The MessagePack library runs without its native code: performance will be lower.");

    testonly_block();

    // The profile covers run_command only; the checks above are not in it.
    if (common.debug_profile) {
        archiver_logger.debug("Writing execution profile to %s", *common.debug_profile);
        Profile profile(*common.debug_profile);
        try {
            run_command(args);
        } catch (...) {
            // Must come before the rethrow, while the profile object still exists; the destructor
            // alone would write no data.
            profile.finish(sel.name, true);
            throw;
        }
        profile.finish(sel.name, false);
        return get_ec();
    }
    return run_command(args);
}

// Can serve several commands in one process, so it applies the umask, the lock wait and the output
// levels again from args instead of relying on what run or an earlier command set.
int Archiver::run_command(Args& args) {
    CommonArgs common = CommonArgs::from(args);
    ::umask(static_cast<mode_t>(common.umask));
    lock_wait = common.lock_wait;
    // What an earlier command of this process left must not leak into this one.
    start_backup.reset();
    output_list = false;
    output_filter.reset();

    const FrameArgs given = FrameArgs::from(args);
    auto level_for = [](bool on) { return on ? loglevel::INFO : loglevel::WARNING; };
    get_logger("vesk.output.stats").set_level(level_for(given.stats));
    get_logger("vesk.output.progress").set_level(level_for(common.progress));
    // One logger serves three switches, so any of them opens it.
    get_logger("vesk.output.list").set_level(level_for(given.output_list || given.list_kept || given.list_pruned));
    if (given.stats && given.dry_run) {
        archiver_logger.warning("Ignoring --stats. It is not supported when using --dry-run.");
        // Cleared in args so that the handler, which gets the same record, does not see the switch
        // either.
        args.set("stats", false);
    }

    // Exactly one of two things follows: a command's handler runs inside invoke, which receives
    // the needs declared in its spec, or the help of the chosen parser is shown.
    Selected sel = get_func(args);
    if (sel.command)
        invoke(*this, args, sel.command->needs, [&]() { sel.command->handler(*this, args); });
    else if (sel.help_of)
        do_subcommand_help(*sel.help_of);
    // The result does not come from the handler: a handler signals failure by throwing, and the
    // code is read from get_ec once it has returned.
    return get_ec();
}

namespace {

// The values of a warning as a text line shows them: names and texts that
// came from archives and file systems carry control characters (an escape
// sequence, a NUL) that must not reach a terminal raw; they are shown as
// escapes, as list shows names.
FmtArgs escaped_for_text(const FmtArgs& args) {
    // Works on a copy, because print_warning still passes the exact values on to add_warning.
    FmtArgs out = args;
    for (auto& a : out)
        if (a.kind == FmtArg::Kind::Str) a.s = escape_control_chars(a.s);
    return out;
}

}  // namespace

// Logs the warning and, if a code is given, also records it; without wc the text is shown but
// nothing is passed to add_warning.
void Archiver::print_warning(std::string_view msg, const FmtArgs& args, std::optional<int> wc, std::string_view wt,
                             std::string_view msgid) {
    // A JSON log line carries the exact text (JSON escapes it).
    const FmtArgs shown = log_json ? args : escaped_for_text(args);
    // Without arguments the message skips format, so braces that are part of the text stay
    // literal.
    if (wt == "curly") {
        // Filled here; the result is logged as it stands.
        std::string text = shown.empty() ? std::string(msg) : format(msg, shown);
        archiver_logger.log(loglevel::WARNING, LogMsg(text), {}, msgid);
    } else {
        archiver_logger.log(loglevel::WARNING, LogMsg(msg), shown, msgid);
    }
    // Records the template with its unescaped arguments, not the line as shown, so what is kept
    // does not depend on the log format.
    if (wc) add_warning(std::string(msg), args, *wc, wt);
}

void Archiver::print_warning_instance(const VeskWarning& w) {
    print_warning(w.message_template(), w.args(), w.exit_code(), "curly", w.msgid());
}

void Archiver::print_file_status(std::optional<char> status, std::string_view path) {
    if (!output_list || !status) return;
    // The filter is a set of status letters: with "AM" a status of U prints nothing. With no
    // filter set, each status passes.
    if (output_filter && output_filter->find(*status) == std::string::npos) return;
    if (log_json) {
        // Written to stderr directly and not logged, so in this form output_list and the filter
        // alone decide whether it appears; the text form also depends on the logger's level.
        Json j = Json::obj({{"type", "file_status"}, {"status", std::string(1, *status)}});
        // The path is converted to an object of its own, whose members are then merged into the
        // status line.
        Json p = text_to_json("path", path);
        if (const auto* o = p.as_object())
            for (const auto& [k, v] : *o) j.set(k, v);
        write_stderr(j.dump() + "\n");
    } else {
        create_logger("vesk.output.list").info("%s %s", std::string(1, *status), escape_control_chars(path));
    }
}

// ---------------------------------------------------------------- main

namespace {

// Prefixes empty lines as well but adds none for a final newline: "a\n\nb\n" with prefix "> "
// gives "> a\n> \n> b\n". Text without a final newline gains one, and empty text stays empty.
std::string prefixed_lines(std::string_view text, std::string_view prefix) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        out += std::string(prefix) + std::string(line) + "\n";
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Before logging is set up, failures are printed directly.
int report_parse_failure() {
    // Rethrows the exception in flight to sort it by type, so this may only be called from a catch
    // block; without an active exception the throw would terminate the process. std::exception
    // comes last, as earlier it would take the specific types derived from it.
    try {
        throw;
    } catch (const ParserExit& e) {
        // Not an error: the parser ended the run after producing text such as the help, which
        // belongs on stdout with the code it chose.
        write_stdout(e.out());
        return e.exit_code();
    } catch (const ArgumentError& e) {
        // Parser messages quote what was typed; a repository URL's secret
        // among it is not shown again.
        write_stderr(redact_url_secrets(e.report()));
        return EXIT_ERROR;
    } catch (const ArgumentTypeError& e) {
        write_stderr(redact_url_secrets(e.what()) + "\n");
        return modern_ec() ? CommandError().exit_mcode() : EXIT_ERROR;
    } catch (const Error& e) {
        std::string msg = e.get_message();
        write_stderr(msg + "\n");
        // The long form follows the message only for errors that ask for a trace.
        if (e.traceback()) write_stderr(format_tb(e, e.msgid(), msg));
        return e.exit_code();
    } catch (const KeyboardInterrupt& e) {
        write_stderr("Keyboard interrupt\n");
        return e.exit_code();
    } catch (const SigTerm& e) {
        write_stderr("Received SIGTERM\n");
        return e.exit_code();
    } catch (const SigHup& e) {
        write_stderr("Received SIGHUP.\n");
        return e.exit_code();
    } catch (const std::exception& e) {
        write_stderr("Local Exception\n" + current_exception_trace(e) + sysinfo());
        return EXIT_ERROR;
    }
}

// After the set-up, failures are logged (JSON lines with --log-json).
int report_run_failure() {
    // The catch blocks below mostly just fill these variables, and the logging is done once at the
    // end. A trace stays at DEBUG unless a branch raises it, so an expected failure shows only its
    // message by default.
    std::string msg, msgid, tb;
    int tb_level = loglevel::DEBUG;
    int code = EXIT_ERROR;
    try {
        throw;
    } catch (const ParserExit& e) {
        write_stdout(e.out());
        return e.exit_code();
    } catch (const ArgumentError& e) {
        write_stderr(e.report());
        return EXIT_ERROR;
    } catch (const Error& e) {
        msg = e.get_message();
        msgid = e.msgid();
        tb_level = e.traceback() ? loglevel::ERROR : loglevel::DEBUG;
        // Built inside the catch block, since the exception's type can no longer be asked for
        // after it.
        tb = current_exception_trace(e) + "\n" + sysinfo();
        code = e.exit_code();
    } catch (const RPCErrorBase& e) {
        bool important = e.traceback();
        // For a failure on the other side of the connection the trace is the one the server sent,
        // not ours. Each of its lines gets a prefix, so that a log shows which process it came
        // from.
        msg = important ? e.exception_full() : e.get_message();
        msgid = e.exception_class();
        tb_level = important ? loglevel::ERROR : loglevel::DEBUG;
        tb = prefixed_lines(e.exception_full(), "Vesk server: ") + "\n" + prefixed_lines(e.sysinfo(), "Vesk server: ");
        code = e.exit_code();
    } catch (const KeyboardInterrupt& e) {
        msg = "Keyboard interrupt";
        tb = current_exception_trace(e) + "\n" + sysinfo();
        code = e.exit_code();
    } catch (const SigTerm& e) {
        msg = "Received SIGTERM";
        msgid = "Signal.SIGTERM";
        tb = current_exception_trace(e) + "\n" + sysinfo();
        code = e.exit_code();
    } catch (const SigHup& e) {
        msg = "Received SIGHUP.";
        msgid = "Signal.SIGHUP";
        tb = current_exception_trace(e) + "\n" + sysinfo();
        code = e.exit_code();
    } catch (const std::exception& e) {
        msg = "Local Exception";
        msgid = "Exception";
        tb_level = loglevel::ERROR;
        tb = current_exception_trace(e) + "\n" + sysinfo();
        code = EXIT_ERROR;
    }
    try {
        // Logging may itself fail, for instance on a broken output; then at least the message is
        // tried on stderr. The exit code was settled before and is returned either way.
        if (!msg.empty()) archiver_logger.log(loglevel::ERROR, LogMsg(msg), {}, msgid);
        if (!tb.empty()) archiver_logger.log(tb_level, LogMsg(tb), {});
    } catch (...) {
        write_stderr(msg + "\n");
    }
    return code;
}

}  // namespace

void do_show_rc(int exit_code) {
    try {
        auto lg = create_logger("vesk.output.show-rc");
        std::string cls;
        try {
            // A code that belongs to no class is reported as abnormal at error level instead of
            // raising a second failure.
            cls = classify_ec(exit_code);
        } catch (const std::invalid_argument&) {
            lg.error("terminating with %s status, rc %d", "abnormal", exit_code);
            return;
        }
        if (cls == "success")
            lg.info("terminating with %s status, rc %d", cls, exit_code);
        else if (cls == "warning")
            lg.warning("terminating with %s status, rc %d", cls, exit_code);
        else
            lg.error("terminating with %s status, rc %d", cls, exit_code);
    } catch (...) {
        // The closing line about the exit code must not change the exit code.
    }
}

// Drops the program name and each --cockpit, so a run with these arguments does not start the
// cockpit again: {"vesk", "--cockpit", "create", "/a"} becomes {"create", "/a"}.
std::vector<std::string> cockpit_child_args(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i] != "--cockpit") out.push_back(argv[i]);
    return out;
}

int main(int argc, char** argv, const CockpitHooks& cockpit) {
    // Before anything could start a child or another thread: the passphrase
    // leaves the environment block for memory of our own.
    capture_passphrase_variables();
    ::signal(SIGPIPE, SIG_IGN);
    // Gives the steps before Archiver::run a logger to write to; run replaces this set-up once the
    // options are known.
    setup_provisional_logging();
    install_fatal_signal_dump();
    // Lives until main returns, so parsing, the cockpit and the command are all covered.
    MainSignalHandlers handlers;
    set_report_handler(SIGUSR1, sig_info_handler);
    set_report_handler(SIGUSR2, sig_trace_handler);

    // The FUSE binding is chosen once, before any command: a wrong
    // VESK_FUSE_IMPL stops every command, not only mount.
    try {
        select_fuse_impl();
    } catch (const ValueError& e) {
        write_stderr(std::string(e.what()) + "\n");
        return EXIT_ERROR;
    }

    std::vector<std::string> args(argv, argv + argc);
    // argv may be empty or start with null, so a fixed name stands in. The name matters beyond
    // messages: "veskfs" selects the parser that has only the mount command.
    std::string prog = basename_of(argc > 0 && argv[0] ? argv[0] : "vesk");
    Archiver archiver(std::nullopt, prog);

    Args parsed;
    try {
        // Set by the SSH server when a forced command replaced what the client asked for; its
        // presence, even when empty, is what get_args is told about.
        const char* forced = std::getenv("SSH_ORIGINAL_COMMAND");
        parsed = archiver.get_args(args, forced ? std::optional<std::string>(forced) : std::nullopt);
    } catch (...) {
        int rc = report_parse_failure();
        stdout_wrapper().flush();
        return rc;
    }

    if (parsed.flag("cockpit")) {
        // This text is kept when the hooks are missing; when available is called it receives the
        // string by reference and can put its own reason there.
        std::string why = "The Vesk Cockpit is not part of this program.";
        if (!cockpit.available || !cockpit.run || !cockpit.available(why)) {
            write_stderr(why + "\n");
            write_stderr("The Vesk Cockpit feature has some additional requirements.\n");
            write_stderr("Run it in a terminal, with TERM set to a terminal type that has a terminfo entry "
                         "(such as xterm-256color).\n");
            return EXIT_ERROR;
        }
        int rc;
        try {
            // Runs in place of Archiver::run, so the logging set-up and checks done there do not
            // take place in this process on this path.
            rc = cockpit.run(cockpit_child_args(args));
        } catch (...) {
            rc = report_run_failure();
        }
        stdout_wrapper().flush();
        stderr_wrapper().flush();
        return rc;
    }

    int rc;
    {
        // The inner block ends the Ctrl-C scope before the closing line and the flushes, while a
        // failure of the command is still reported within it.
        SigIntScope ctrl_c;
        try {
            rc = archiver.run(parsed);
        } catch (...) {
            rc = report_run_failure();
        }
    }
    // Comes after the failure report, so the line also appears for failed commands and names the
    // code that main returns.
    if (parsed.flag("show_rc")) do_show_rc(rc);
    stdout_wrapper().flush();
    stderr_wrapper().flush();
    return rc;
}

}  // namespace vesk::archiver
