/*
 * Defines the options shared by the commands and turns their parsed values into one typed record.
 * The CommonOptions constructor fills a prototype parser once; add_common_group copies those
 * prototypes into a real parser, with a level suffix on each destination except that of help. It
 * also records the destinations it used, so the groups must be added before resolve runs. resolve
 * folds the suffixed values into plain names, and CommonArgs::from reads those plain names.
 */
#include "vesk/archiver/common_options.h"

#include <cstdlib>

#include "vesk/constants.h"
#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/errors.h"

namespace vesk::archiver {

using argparse::Action;
using argparse::ArgList;
using argparse::ArgValue;
using argparse::Nargs;

namespace {

// An unset variable gives 10, but one that is set and empty is an error, as are "-1" and "5s":
// nothing but digits passes.
int64_t lock_wait_default() {
    const char* env = std::getenv("VESK_LOCK_WAIT");
    if (!env) return 10;
    std::string_view v(env);
    // At most nine digits keep the value at or below 999999999, so std::stoll below cannot run out
    // of range.
    bool ok = !v.empty() && v.size() <= 9;
    for (char c : v) ok = ok && c >= '0' && c <= '9';
    // A value that is not a number would silently wait 10 s; say so instead.
    if (!ok) throw Error("VESK_LOCK_WAIT must be a number of seconds, not " + repr_text(v));
    return std::stoll(std::string(v));
}

}  // namespace

void define_common_options(argparse::ArgumentParser& p) {
    p.add_argument("-h", "--help").action(Action::Help).help("show this help message and exit");
    // The five level switches write the same destination, log_level, and repeat the same default,
    // so it does not matter which of them supplies it.
    p.add_argument("--critical").dest("log_level").store_const("critical").default_value("warning")
        .help("work on log level CRITICAL");
    p.add_argument("--error").dest("log_level").store_const("error").default_value("warning")
        .help("work on log level ERROR");
    p.add_argument("--warning").dest("log_level").store_const("warning").default_value("warning")
        .help("work on log level WARNING (default)");
    p.add_argument("--info", "-v", "--verbose").dest("log_level").store_const("info").default_value("warning")
        .help("work on log level INFO");
    p.add_argument("--debug").dest("log_level").store_const("debug").default_value("warning")
        .help("enable debug output, work on log level DEBUG");
    // add_common_group demands that this default to an empty list, because resolve joins the lists
    // of the levels.
    p.add_argument("--debug-topic").dest("debug_topics").metavar("TOPIC").append()
        .help("enable TOPIC debugging (can be specified multiple times). The logger path is vesk.debug.<TOPIC> "
              "if TOPIC is not fully qualified.");
    p.add_argument("-p", "--progress").dest("progress").store_true().help("show progress information");
    p.add_argument("--iec").dest("iec").store_true().help("format using IEC units (1KiB = 1024B)");
    p.add_argument("--log-json").dest("log_json").store_true()
        .help("Output one JSON object per log line instead of formatted text.");
    // The environment is read while the prototype is built, so a bad VESK_LOCK_WAIT throws out of
    // the CommonOptions constructor, even when --lock-wait is given.
    p.add_argument("--lock-wait").dest("lock_wait").metavar("SECONDS").type(argparse::int_type())
        .default_value(ArgValue(lock_wait_default())).highlander()
        .help("wait at most SECONDS for acquiring a repository/cache lock (default: %(default)s).");
    p.add_argument("--show-version").dest("show_version").store_true().help("show/log the vesk version");
    p.add_argument("--show-rc").dest("show_rc").store_true().help("show/log the return code (rc)");
    p.add_argument("--umask").dest("umask").metavar("M").type(argtypes::octal_int())
        .default_value(ArgValue(static_cast<int64_t>(UMASK_DEFAULT))).highlander()
        .help("set umask to M (local only, default: 0077)");
    p.add_argument("--remote-path").dest("remote_path").metavar("PATH").highlander()
        .help("use PATH as vesk executable on the remote (default: \"vesk\")");
    p.add_argument("--upload-ratelimit").dest("upload_ratelimit").metavar("RATE").type(argparse::int_type())
        .highlander().help("set network upload rate limit in kiByte/s (default: 0=unlimited)");
    p.add_argument("--upload-buffer").dest("upload_buffer").metavar("UPLOAD_BUFFER").type(argparse::int_type())
        .highlander().help("set network upload buffer size in MiB. (default: 0=no buffer)");
    p.add_argument("--debug-profile").dest("debug_profile").metavar("FILE").highlander()
        .help("Write execution profile in Vesk format into FILE.");
    p.add_argument("--rsh").dest("rsh").metavar("RSH").highlander()
        .help("Use this command to connect to the 'vesk serve' process (default: 'ssh')");
    // Yields one of three values: false when absent, true for a bare --socket, and a string for
    // --socket PATH. CommonArgs::from tells them apart by type.
    p.add_argument("--socket").dest("use_socket").metavar("PATH").nargs(Nargs::optional()).const_value(true)
        .default_value(false).highlander()
        .help("Use UNIX DOMAIN (IPC) socket at PATH for client/server communication with socket: protocol.");
    p.add_argument("-r", "--repo").dest("location").metavar("REPO").type(argtypes::location_validator())
        .default_value(argtypes::location_default()).highlander().help("repository to use");
}

CommonOptions::CommonOptions() : spec_("common", false) { define_common_options(spec_); }

// Real defaults belong to the main level. At a higher level resolve would take them for given
// values and hide what an earlier place set; with defaults at no level, an option nobody gave
// would have no plain destination for CommonArgs::from to read.
void CommonOptions::add_common_group(argparse::ArgumentParser& parser, std::string_view suffix,
                                     bool provide_defaults) {
    auto& group = parser.add_argument_group("Common options");
    for (const auto& proto : spec_.options()) {
        const auto action = proto->get_action();
        // Help leaves no value to merge, so it is copied without a suffix and is not recorded for
        // resolve.
        if (action == Action::Help) {
            group.add_copy(*proto);
            continue;
        }
        // resolve has two merge rules, the last given value or joined lists; an action that fits
        // neither is refused here.
        switch (action) {
            case Action::Store:
            case Action::StoreConst:
            case Action::StoreTrue:
            case Action::StoreFalse:
            case Action::Append: break;
            default: throw ProgrammingError("action not allowed for a common option: " + proto->display_name());
        }
        argparse::Option copy = *proto;
        const std::string& dest = proto->get_dest();
        if (action == Action::Append) {
            // Each level contributes its default to the joined list, so a default of [x] at three
            // levels would come out as [x, x, x].
            if (!proto->get_default().is_list() || !proto->get_default().as_list().empty())
                throw ProgrammingError("a repeatable common option must default to an empty list");
            append_options_.insert(dest);
        } else {
            // A set, because several options can share a destination: the five log level switches
            // leave a single log_level entry.
            common_options_[std::string(suffix)].insert(dest);
        }
        // At the command level lock_wait becomes lock_wait_subcommand. Without the suffix the
        // levels would overwrite each other before resolve could rank them.
        copy.dest(dest + std::string(suffix));
        if (!provide_defaults) {
            // The help shows the real default; the value says "not given here".
            copy.help(proto->expanded_help(parser.prog));
            // Append options keep their empty list, which adds nothing when joined and so needs no
            // marker.
            if (action != Action::Append) copy.default_value(ArgValue::sentinel());
        }
        group.add_copy(copy);
    }
}

void CommonOptions::resolve(argparse::Args& args) const {
    // Walks from lowest to highest precedence, so a later set replaces an earlier one.
    for (auto suffix : {SUFFIX_MAIN, SUFFIX_MID, SUFFIX_SUB}) {
        auto it = common_options_.find(suffix);
        if (it == common_options_.end()) continue;
        for (const auto& dest : it->second) {
            std::string name = dest + std::string(suffix);
            if (!args.has(name)) continue;
            // Taken by value, since the entry is erased before v is used.
            ArgValue v = args.at(name);
            args.erase(name);
            // With --lock-wait 5 before the command and 7 after it, lock_wait is set to 5 and then
            // to 7. Had the command level held the sentinel, the 5 would stay.
            if (!v.is_sentinel()) args.set(dest, std::move(v));
        }
    }
    for (const auto& dest : append_options_) {
        ArgList all;
        for (auto suffix : {SUFFIX_MAIN, SUFFIX_MID, SUFFIX_SUB}) {
            std::string name = dest + std::string(suffix);
            if (!args.has(name)) continue;
            const ArgValue& v = args.at(name);
            if (v.is_list()) all.insert(all.end(), v.as_list().begin(), v.as_list().end());
            args.erase(name);
        }
        // Set even when no level gave a topic, so that CommonArgs::from finds a list under the
        // plain name.
        args.set(dest, std::move(all));
    }
}

CommonArgs CommonArgs::from(const argparse::Args& a) {
    CommonArgs c;
    c.log_level = a.get_str("log_level");
    c.debug_topics = a.get_list("debug_topics");
    c.progress = a.get_bool("progress");
    c.iec = a.get_bool("iec");
    c.log_json = a.get_bool("log_json");
    c.lock_wait = a.get_int("lock_wait");
    c.show_version = a.get_bool("show_version");
    c.show_rc = a.get_bool("show_rc");
    c.umask = a.get_int("umask");
    // These options have no default in the table, so their fields are optional: an absent rate
    // stays distinct from a given 0.
    c.remote_path = a.get_opt_str("remote_path");
    c.upload_ratelimit = a.get_opt_int("upload_ratelimit");
    c.upload_buffer = a.get_opt_int("upload_buffer");
    c.debug_profile = a.get_opt_str("debug_profile");
    c.rsh = a.get_opt_str("rsh");
    // The type of the value carries the choice: a string is a path and implies that the socket is
    // on, while a bool is just on or off and leaves socket_path empty.
    const ArgValue& s = a.at("use_socket");
    if (s.is_str()) {
        c.use_socket = true;
        c.socket_path = s.as_str();
    } else {
        c.use_socket = s.is_bool() && s.as_bool();
    }
    c.location = a.get<Location>("location");
    return c;
}

}  // namespace vesk::archiver
