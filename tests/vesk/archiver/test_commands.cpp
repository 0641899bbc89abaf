#include "vesk/archiver/commands.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/helpers/errors.h"
#include "vesk/logsetup.h"

using namespace vesk;
using namespace vesk::archiver;

namespace {

class CommandOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { clear_env(); }
    void TearDown() override {
        clear_env();
        reset_logging();
    }
    static void clear_env() {
        for (const char* v : {"VESK_REPO", "VESK_OTHER_REPO", "VESK_LOCK_WAIT"}) unsetenv(v);
    }
};

// The words that select a command: "create", or "key" "export".
std::vector<std::string> command_words(const CommandSpec& spec) {
    std::vector<std::string> words;
    if (!spec.group.empty()) words.emplace_back(spec.group);
    words.emplace_back(spec.name);
    return words;
}

// The shortest command line the command's parser accepts: its required
// options and positionals, each with its first choice or a plain word.
std::vector<std::string> minimal_command_line(const CommandSpec& spec, const argparse::ArgumentParser& parser) {
    std::vector<std::string> argv = command_words(spec);
    auto value_of = [](const argparse::Option& o) {
        return o.get_choices().empty() ? std::string("word") : o.get_choices().front();
    };
    for (const auto& o : parser.options()) {
        if (o->is_positional() || !o->is_required()) continue;
        argv.push_back(o->flags().back());
        argv.push_back(value_of(*o));
    }
    for (const auto& o : parser.options()) {
        if (!o->is_positional()) continue;
        const argparse::Nargs n = o->get_nargs();
        int count = 0;
        if (n.kind == argparse::Nargs::One || n.kind == argparse::Nargs::OneOrMore) count = 1;
        if (n.kind == argparse::Nargs::Exact) count = n.count;
        for (int i = 0; i < count; ++i) argv.push_back(value_of(*o));
    }
    // The frame asks create for something to read.
    if (spec.handler_name == "do_create") argv.emplace_back("word");
    return argv;
}

const argparse::ArgumentParser& parser_of(Archiver& frame, const CommandSpec& spec) {
    const argparse::ArgumentParser* p = &frame.parser();
    for (const auto& word : command_words(spec)) p = p->find_subparser(word);
    if (!p) throw ProgrammingError("no parser for " + std::string(spec.name));
    return *p;
}

}  // namespace

// Every handler reads its options through its options struct; filling each
// struct from its command's defaults shows that every name a handler asks
// for is registered by that command's parser (a renamed option fails here,
// not as a silently ignored option in a user's backup).
TEST_F(CommandOptionsTest, EveryCommandFillsItsOptionsFromItsDefaults) {
    Archiver frame;
    for (const CommandSpec& spec : command_table()) {
        const std::vector<std::string> argv = minimal_command_line(spec, parser_of(frame, spec));
        std::string line;
        for (const auto& w : argv) line += " " + w;
        SCOPED_TRACE(line);
        argparse::Args args;
        ASSERT_NO_THROW(args = Archiver().parse_args(argv));
        EXPECT_EQ(args.get_str("func"), spec.handler_name);
        ASSERT_NE(spec.check_options, nullptr);
        EXPECT_NO_THROW(spec.check_options(args));
    }
}

// The check is only worth something when a name the parser lacks fails:
// another command's record, filled into an options struct, must not pass.
TEST_F(CommandOptionsTest, OptionsOfAnotherCommandAreAProgrammingError) {
    struct Case {
        std::vector<std::string> argv;  // a command line of one command
        std::string_view handler;       // whose options are filled from it
    } cases[] = {
        {{"repo-info"}, "do_repo_list"},      // --short, --format missing
        {{"delete"}, "do_prune"},             // the keep rules missing
        {{"undelete"}, "do_tag"},             // --set/--add/--remove missing
        {{"repo-list"}, "do_compact"},        // --dry-run missing
        {{"version"}, "do_repo_space"},       // --reserve missing
        {{"repo-info"}, "do_check"},          // --repair missing
        {{"repo-info"}, "do_create"},         // --stdin-name, NAME missing
        {{"repo-info"}, "do_extract"},        // --list, --dry-run missing
        {{"repo-info"}, "do_export_tar"},     // FILE, --tar-format missing
        {{"repo-list"}, "do_import_tar"},     // FILE, --tar-filter missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.argv.front()) + " -> " + std::string(c.handler));
        const CommandSpec* spec = find_command_by_handler(c.handler);
        ASSERT_NE(spec, nullptr);
        ASSERT_NE(spec->check_options, nullptr);
        const argparse::Args args = Archiver().parse_args(c.argv);
        EXPECT_THROW(spec->check_options(args), ProgrammingError);
    }
}
