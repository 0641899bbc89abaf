#include "vesk/archiver/commands.h"

#include <algorithm>

#include "vesk/archiver/archiver.h"

namespace vesk::archiver {

namespace {

// The help topics, in the order of the help; their texts come with the help
// renderer.
const std::vector<std::string>& topic_names() {
    static const std::vector<std::string> names = {"patterns", "match-archives", "placeholders", "compression"};
    return names;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string r;
    for (size_t k = 0; k < v.size(); ++k) r += (k ? sep : std::string()) + v[k];
    return r;
}

}  // namespace

void build_parser_help(ArgumentParser& p) {
    p.description = "Extra help";
    p.add_argument("--epilog-only").dest("epilog_only").store_true();
    p.add_argument("--usage-only").dest("usage_only").store_true();
    p.add_argument("topic").metavar("TOPIC").nargs(argparse::Nargs::optional()).help("additional help on TOPIC");
}

void do_subcommand_help(const ArgumentParser& parser) { write_stdout(parser.format_help()); }

void do_help(Archiver& archiver, Args& args) {
    const ArgumentParser& main_parser = archiver.parser();
    auto topic = args.get_opt_str("topic");
    if (!topic) {
        write_stdout(main_parser.format_help());
        return;
    }
    const auto& topics = topic_names();
    if (std::find(topics.begin(), topics.end(), *topic) != topics.end()) not_implemented("help " + *topic);
    if (const ArgumentParser* cmd = main_parser.find_subparser(*topic)) {
        if (args.get_bool("epilog_only")) {
            write_stdout(cmd->epilog.empty() || cmd->epilog.back() == '\n' ? cmd->epilog : cmd->epilog + "\n");
        } else if (args.get_bool("usage_only")) {
            write_stdout(cmd->format_help(/*with_epilog=*/false));
        } else {
            write_stdout(cmd->format_help());
        }
        return;
    }
    std::vector<std::string> commands;
    if (auto* sp = main_parser.subparsers())
        for (const auto& c : sp->choices()) commands.push_back(c.name);
    std::sort(commands.begin(), commands.end());
    std::vector<std::string> sorted_topics = topics;
    std::sort(sorted_topics.begin(), sorted_topics.end());
    const ArgumentParser* help_parser = main_parser.find_subparser("help");
    throw argparse::ArgumentError(help_parser ? help_parser : &main_parser,
                                  "No help available on " + *topic + ".\nTry one of the following:\n    Commands: " +
                                      join(commands, ", ") + "\n    Topics: " + join(sorted_topics, ", "));
}

}  // namespace vesk::archiver
