#include "vesk/helpers/argparse.h"

#include <gtest/gtest.h>

using namespace vesk::argparse;

namespace {

// A parser with one of each kind of option, used by several tests.
std::unique_ptr<ArgumentParser> sample() {
    auto p = std::make_unique<ArgumentParser>("prog");
    p->add_argument("-n", "--dry-run").dest("dry_run").store_true();
    p->add_argument("-v", "--verbose").dest("verbose").count();
    p->add_argument("--list").dest("list").store_true();
    p->add_argument("--list-kept").dest("list_kept").store_true();
    p->add_argument("--level").dest("level").store_const("debug").default_value("warning");
    p->add_argument("-e", "--exclude").dest("exclude").append();
    p->add_argument("--wait").dest("wait").type(int_type()).default_value(10).highlander();
    p->add_argument("--keep").dest("keep").type(int_type()).default_value(0);
    p->add_argument("--mode").dest("mode").choices({"a", "b"}).default_value("a");
    p->add_argument("--socket").dest("socket").nargs(Nargs::optional()).const_value(true).default_value(false);
    p->add_argument("--size").dest("size").type(int_type()).default_value("7");
    p->add_argument("name").metavar("NAME");
    p->add_argument("paths").metavar("PATH").nargs(Nargs::zero_or_more());
    return p;
}

Args parse(const ArgumentParser& p, std::vector<std::string> argv) { return p.parse_args(argv); }

std::string error_of(const ArgumentParser& p, std::vector<std::string> argv) {
    try {
        p.parse_args(argv);
    } catch (const ArgumentError& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace

TEST(ArgParse, OptionForms) {
    auto p = sample();
    struct Case {
        std::vector<std::string> argv;
        std::string dest;
        std::string want;  // ArgValue::str() of the result
    } cases[] = {
        {{"x"}, "dry_run", "False"},
        {{"-n", "x"}, "dry_run", "True"},
        {{"--dry-run", "x"}, "dry_run", "True"},
        {{"--dry", "x"}, "dry_run", "True"},            // unique prefix of a long option
        {{"--list", "x"}, "list", "True"},              // exact match wins over a longer option
        {{"-vvv", "x"}, "verbose", "3"},                // a cluster of flags
        {{"-nv", "x"}, "verbose", "1"},
        {{"x"}, "verbose", "None"},
        {{"--level", "x"}, "level", "debug"},
        {{"x"}, "level", "warning"},
        {{"-e", "a", "--exclude=b", "-ec", "x"}, "exclude", "['a', 'b', 'c']"},
        {{"--wait", "5", "x"}, "wait", "5"},
        {{"--wait=6", "x"}, "wait", "6"},
        {{"--keep", "-1", "x"}, "keep", "-1"},          // a negative number is a value
        {{"--mode", "b", "x"}, "mode", "b"},
        {{"x"}, "socket", "False"},
        {{"x", "--socket"}, "socket", "True"},
        {{"--socket=/s", "x"}, "socket", "/s"},
        {{"--socket", "/s", "x"}, "socket", "/s"},
        {{"x"}, "size", "7"},                           // a text default goes through the type
        {{"x", "p1", "--dry-run", "p2"}, "paths", "['p1', 'p2']"},  // options between positionals
        {{"--", "-x", "-y"}, "name", "-x"},
        {{"--", "-x", "-y"}, "paths", "['-y']"},
        {{"x", "-"}, "paths", "['-']"},
    };
    for (const auto& c : cases) {
        Args a = parse(*p, c.argv);
        EXPECT_EQ(a.at(c.dest).str(), c.want) << c.dest << " of " << ::testing::PrintToString(c.argv);
    }
    EXPECT_TRUE(parse(*p, {"--size", "8", "x"}).at("size").is_int());
}

TEST(ArgParse, Errors) {
    auto p = sample();
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{}, "the following arguments are required: NAME"},
        {{"x", "--bogus"}, "unrecognized arguments: --bogus"},
        {{"--li", "x"}, "ambiguous option: --li could match --list, --list-kept"},
        {{"--wait", "x"}, "argument --wait: invalid int value: 'x'"},
        {{"--wait"}, "argument --wait: expected one argument"},
        {{"--wait", "--list", "x"}, "argument --wait: expected one argument"},
        {{"--wait", "1", "--wait", "2", "x"}, "argument --wait: There can be only one."},
        {{"--mode", "c", "x"}, "argument --mode: invalid choice: 'c' (choose from 'a', 'b')"},
        {{"--dry-run=yes", "x"}, "argument -n/--dry-run: ignored explicit argument 'yes'"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(*p, c.argv), c.message) << ::testing::PrintToString(c.argv);
}

TEST(ArgParse, RepeatedPlainOptionsKeepTheLastValue) {
    auto p = sample();
    EXPECT_EQ(parse(*p, {"--keep", "1", "--keep", "2", "x"}).get_int("keep"), 2);
}

TEST(ArgParse, MutuallyExclusiveOptions) {
    ArgumentParser p("prog");
    auto& g = p.add_argument_group("Archive filters");
    auto& m = g.add_mutually_exclusive_group();
    m.add_argument("--first").dest("first").type(int_type()).default_value(0);
    m.add_argument("--last").dest("last").type(int_type()).default_value(0);
    EXPECT_EQ(error_of(p, {"--first", "1", "--last", "2"}), "argument --last: not allowed with argument --first");
    EXPECT_EQ(parse(p, {"--first", "1", "--first", "3"}).get_int("first"), 3);
    EXPECT_EQ(parse(p, {"--last", "2"}).get_int("last"), 2);
}

TEST(ArgParse, RemainderTakesEverythingAfterTheCommand) {
    ArgumentParser p("prog");
    p.add_argument("--wait").dest("wait").type(int_type());
    p.add_argument("command").metavar("COMMAND");
    p.add_argument("args").metavar("ARGS").nargs(Nargs::remainder());
    Args a = parse(p, {"--wait", "3", "rsync", "-av", "--delete", "src", "--wait", "dst"});
    EXPECT_EQ(a.get_int("wait"), 3);
    EXPECT_EQ(a.get_str("command"), "rsync");
    EXPECT_EQ(a.at("args").str(), "['-av', '--delete', 'src', '--wait', 'dst']");
    Args none = parse(p, {"true"});
    EXPECT_EQ(none.at("args").str(), "[]");
}

TEST(ArgParse, PositionalCounts) {
    ArgumentParser p("prog");
    p.add_argument("first").metavar("A");
    p.add_argument("middle").metavar("B").nargs(Nargs::optional());
    p.add_argument("last").metavar("C");
    EXPECT_EQ(parse(p, {"a", "c"}).at("middle").str(), "None");
    EXPECT_EQ(parse(p, {"a", "b", "c"}).at("middle").str(), "b");
    EXPECT_EQ(error_of(p, {"a"}), "the following arguments are required: C");
    EXPECT_EQ(error_of(p, {"a", "b", "c", "d"}), "unrecognized arguments: d");

    ArgumentParser q("prog");
    q.add_argument("ids").metavar("IDs").nargs(Nargs::one_or_more());
    EXPECT_EQ(parse(q, {"1", "2"}).at("ids").str(), "['1', '2']");
    EXPECT_EQ(error_of(q, {}), "the following arguments are required: IDs");
}

TEST(ArgParse, SubcommandsParseTheRestAndMergeTheirValues) {
    ArgumentParser p("prog", false);
    p.add_argument("--top").dest("top").store_true();
    p.set_default("paths", ArgList{});
    auto& subs = p.add_subparsers("required arguments", "<command>");
    auto& list = subs.add_parser("list", "list things");
    list.add_argument("--short").dest("short").store_true();
    list.add_argument("paths").metavar("PATH").nargs(Nargs::zero_or_more());
    list.set_default("func", "do_list");
    auto& group = subs.add_parser("key", "key things");
    auto& gsubs = group.add_subparsers("required arguments", "<command>");
    gsubs.add_parser("export").set_default("func", "do_key_export");
    group.set_default("fallback_func", "key");

    Args a = parse(p, {"--top", "list", "--short", "a", "b"});
    EXPECT_TRUE(a.get_bool("top"));
    EXPECT_TRUE(a.get_bool("short"));
    EXPECT_EQ(a.get_str("func"), "do_list");
    EXPECT_EQ(a.at("paths").str(), "['a', 'b']");
    // Options of the main parser are not known after the command.
    EXPECT_EQ(error_of(p, {"list", "--top"}), "unrecognized arguments: --top");
    EXPECT_EQ(parse(p, {"key"}).get_str("fallback_func"), "key");
    EXPECT_EQ(parse(p, {"key", "export"}).get_str("func"), "do_key_export");
    EXPECT_EQ(error_of(p, {"nope"}), "argument <command>: invalid choice: 'nope' (choose from 'list', 'key')");
    EXPECT_FALSE(parse(p, {}).has("func"));
    EXPECT_EQ(subs.find("list")->prog, "prog list");
    // An optional value is not taken from a command name.
    p.add_argument("--socket").dest("socket").nargs(Nargs::optional()).const_value(true).default_value(false);
    Args s = parse(p, {"--socket", "list"});
    EXPECT_EQ(s.at("socket").str(), "True");
    EXPECT_EQ(s.get_str("func"), "do_list");
    EXPECT_EQ(parse(p, {"--socket=list", "key"}).at("socket").str(), "list");
}

// A lazy subcommand is built once, when the command line chooses it or a walk
// asks for its parser; the others stay unbuilt, and the list of commands
// needs none of them.
TEST(ArgParse, LazySubcommandsAreBuiltWhenFirstNeeded) {
    ArgumentParser p("prog", false);
    auto& subs = p.add_subparsers("required arguments", "<command>");
    std::vector<std::string> built;
    for (const char* name : {"list", "info"})
        subs.add_lazy_parser(
            name, std::string(name) + " things",
            [&built, name](ArgumentParser& sp) {
                built.push_back(name);
                sp.add_argument("--short").dest("short").store_true();
                sp.set_default("func", std::string("do_") + name);
            },
            false);
    EXPECT_THROW(subs.add_lazy_parser("info", "again", {}), std::logic_error);
    EXPECT_EQ(error_of(p, {"nope"}), "argument <command>: invalid choice: 'nope' (choose from 'list', 'info')");
    const std::string help = p.format_help();
    EXPECT_NE(help.find("info things"), std::string::npos) << help;
    EXPECT_TRUE(built.empty());

    Args a = parse(p, {"info", "--short"});
    EXPECT_EQ(a.get_str("func"), "do_info");
    EXPECT_TRUE(a.get_bool("short"));
    EXPECT_EQ(parse(p, {"info"}).get_str("func"), "do_info");
    EXPECT_EQ(built, std::vector<std::string>{"info"});
    EXPECT_EQ(subs.choices()[0].parser().prog, "prog list");
    EXPECT_EQ(subs.choices()[0].parser().help, "list things");
    EXPECT_EQ(built, (std::vector<std::string>{"info", "list"}));
}

TEST(ArgParse, ValuesAreRegisteredBeforeParsing) {
    auto p = sample();
    Args a = parse(*p, {"x"});
    for (const char* name : {"dry_run", "verbose", "exclude", "wait", "socket", "paths"}) EXPECT_TRUE(a.has(name));
    EXPECT_THROW(a.at("no_such_name"), std::logic_error);
    EXPECT_THROW(a.get_int("dry_run"), std::logic_error);  // a flag is not an integer
    // A misspelt flag must not read as "off": only the explicit find_* ask
    // "absent is fine" (code shared by commands of which only some have it).
    for (const char* unknown : {"no_such_name", "dry-run", "dryrun"}) {
        SCOPED_TRACE(unknown);
        EXPECT_THROW(a.flag(unknown), vesk::ProgrammingError);
        EXPECT_FALSE(a.find_flag(unknown));
        EXPECT_EQ(a.find_str(unknown), std::nullopt);
        EXPECT_TRUE(a.find_list(unknown).empty());
    }
    EXPECT_FALSE(a.flag("dry_run"));
    EXPECT_FALSE(a.find_flag("dry_run"));
    Args on = parse(*p, {"--dry-run", "-vv", "x"});
    EXPECT_TRUE(on.flag("dry_run"));
    EXPECT_TRUE(on.find_flag("dry_run"));
    EXPECT_TRUE(on.flag("verbose"));  // a counted option is on when not 0
}

TEST(ArgParse, TypeErrorsAndCustomActions) {
    ArgumentParser p("prog");
    p.add_argument("--named").dest("named").type(ArgType{"thing", [](const std::string& s) -> ArgValue {
        if (s == "bad") throw vesk::ArgumentTypeError("not a thing: " + s);
        if (s == "worse") throw vesk::ValueError("whatever");
        return ArgValue(s + "!");
    }});
    p.add_argument("--act").dest("act").custom([](ActionContext& ctx, const std::vector<ArgValue>& v) {
        if (v.at(0).as_str() == "bad") throw vesk::ArgumentTypeError("bad action value");
        ctx.ns.set("acted", ArgValue(ctx.option_string + "=" + v.at(0).as_str()));
    });
    p.set_default("acted", ArgValue());
    EXPECT_EQ(parse(p, {"--named", "x"}).get_str("named"), "x!");
    EXPECT_EQ(error_of(p, {"--named", "bad"}), "argument --named: not a thing: bad");
    EXPECT_EQ(error_of(p, {"--named", "worse"}), "argument --named: invalid thing value: 'worse'");
    EXPECT_EQ(parse(p, {"--act", "v"}).get_str("acted"), "--act=v");
    // An argument-type error raised by an action is not the parser's error.
    EXPECT_THROW(p.parse_args({"--act", "bad"}), vesk::ArgumentTypeError);
}

TEST(ArgParse, SideEffectFreeParsesTellCustomActions) {
    ArgumentParser p("prog");
    p.add_argument("--from").dest("from").custom([](ActionContext& ctx, const std::vector<ArgValue>&) {
        ctx.ns.set("read", ArgValue(!ctx.parse_options.side_effect_free));
    });
    p.set_default("read", false);
    EXPECT_TRUE(p.parse_args({"--from", "f"}).get_bool("read"));
    EXPECT_FALSE(p.parse_args({"--from", "f"}, ParseOptions{true}).get_bool("read"));
}

TEST(ArgParse, HelpAndVersionExitThroughParserExit) {
    ArgumentParser p("prog");
    p.description = "Does things.";
    p.epilog = "More words.";
    p.add_argument("-V", "--version").version_text("%(prog)s 1.2");
    p.add_argument("--wait").dest("wait").metavar("SECONDS").type(int_type()).default_value(10)
        .help("wait at most SECONDS (default: %(default)s)");
    auto& g = p.add_argument_group("Common options");
    g.add_argument("--debug").dest("debug").store_true().help("debug output");
    p.add_argument("name").metavar("NAME").help("the name");
    try {
        p.parse_args({"-V"});
        FAIL();
    } catch (const ParserExit& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_EQ(e.out(), "prog 1.2\n");
    }
    try {
        p.parse_args({"x", "--help"});
        FAIL();
    } catch (const ParserExit& e) {
        EXPECT_EQ(e.status(), 0);
        const std::string& h = e.out();
        EXPECT_EQ(h.rfind("usage: prog [-h] [-V] [--wait SECONDS] [--debug] NAME\n", 0), 0u) << h;
        for (const char* part : {"\nDoes things.\n", "\npositional arguments:\n  NAME ", "\noptions:\n",
                                 "wait at most SECONDS (default: 10)", "\nCommon options:\n  --debug ",
                                 "\nMore words.\n"})
            EXPECT_NE(h.find(part), std::string::npos) << part << "\n" << h;
        EXPECT_EQ(p.format_help(false).find("More words."), std::string::npos);
    }
}

TEST(ArgParse, ParentsAreCopied) {
    ArgumentParser common("common", false);
    common.add_argument("-h", "--help").action(Action::Help);
    auto& g = common.add_argument_group("Common options");
    g.add_argument("--wait").dest("wait_sub").type(int_type()).highlander();
    common.set_default("paths", ArgList{});

    ArgumentParser cmd("prog cmd", false);
    cmd.add_parent(common);
    cmd.add_argument("--own").dest("own").store_true();
    Args a = cmd.parse_args({"--wait", "3", "--own"});
    EXPECT_EQ(a.get_int("wait_sub"), 3);
    EXPECT_TRUE(a.has("paths"));
    ASSERT_EQ(cmd.groups().size(), 1u);
    EXPECT_EQ(cmd.groups()[0].title, "Common options");
}

TEST(ArgParse, ErrorReportHasUsageAndProgram) {
    auto p = sample();
    try {
        p->parse_args({"--wait", "z", "x"});
        FAIL();
    } catch (const ArgumentError& e) {
        std::string r = e.report();
        EXPECT_EQ(r.rfind("usage: prog ", 0), 0u) << r;
        EXPECT_NE(r.find("\nprog: error: argument --wait: invalid int value: 'z'\n"), std::string::npos) << r;
    }
}

TEST(ArgParse, UsageWrapsBetweenItems) {
    setenv("COLUMNS", "52", 1);
    ArgumentParser p("prog");
    p.add_argument("--upload-buffer").dest("b").metavar("UPLOAD_BUFFER");
    p.add_argument("--remote-path").dest("r").metavar("PATH");
    std::string u = p.format_usage();
    unsetenv("COLUMNS");
    EXPECT_EQ(u, "usage: prog [-h] [--upload-buffer UPLOAD_BUFFER]\n            [--remote-path PATH]\n");
}
