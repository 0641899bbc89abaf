/*
 * Answers requests for help from two sources: topic texts kept here as literals, and the command
 * parsers with their usage and epilogs. Without a topic the main parser's help is printed.
 * Otherwise the word is looked up among the topics first and the commands second, and a word found
 * in neither ends in an error that lists both. The topic table is built once and shared by
 * reference, so a lookup hands out a pointer and copies no text. Topic texts are reStructuredText,
 * rendered for the terminal just before printing.
 */
#include "vesk/archiver/commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vesk/archiver/archiver.h"
#include "vesk/helpers/rst.h"
#include "vesk/helpers/text.h"

namespace vesk::archiver {

namespace {

// ---------------------------------------------------------------- topics

constexpr const char* help_patterns = R"(The path/filenames used as input for the pattern matching start from the
currently active recursion root. You usually give the recursion root(s)
when invoking vesk and these can be either relative or absolute paths.

Patterns are used by ``--exclude``, ``--exclude-from``, ``--pattern``,
``--patterns-from`` and by the PATH arguments of the commands that select
archive contents (``extract``, ``list``, ``export-tar``, ...).

Vesk stores paths in archives without a leading "/", "." or "..": they are
always relative. Write your patterns to match these relative paths, for
example ``home/user/.cache`` rather than ``/home/user/.cache`` (a leading "/"
of a pattern is removed, except for regular expressions).

A pattern style is selected by a prefix of two characters and a colon in
front of the pattern. The default style of ``--exclude`` and
``--exclude-from`` is ``fm:``; the default of ``--pattern`` and of pattern
files is ``sh:``; PATH arguments default to ``pp:``.

Fnmatch, selector ``fm:``
    Shell-style wildcards: ``*`` matches any run of characters, ``?`` any
    one character, ``[...]`` one character of a set and ``[!...]`` one
    character not in it. Here ``*`` and ``?`` also match "/". The pattern
    matches a path and everything below it: ``fm:home/user`` the directory
    and its contents, ``fm:home/user/`` only what lies below it, and
    ``fm:*.tmp`` every path with a component ending in ".tmp". To match only
    at the end of a path, use a regular expression.

Shell-style patterns, selector ``sh:``
    Like ``fm:``, but ``*`` and ``?`` do not match "/", ``**/`` matches zero
    or more directory levels, and ``{a,b}`` matches either alternative. So
    ``sh:*.tmp`` matches top-level names ending in ".tmp" only, while
    ``sh:**/*.tmp`` matches them at any depth. A pattern matches its path
    and everything below it.

Regular expressions, selector ``re:``
    A Perl-style regular expression searched anywhere in the path (add "^"
    or "$" to anchor it). The path separator is always "/".

Path prefix, selector ``pp:``
    Matches the path and everything below it: ``pp:home/user`` matches
    home/user and home/user/x, but not home/username.

Path full-match, selector ``pf:``
    Matches exactly one path (and nothing below it). This is the fastest
    style: such patterns are looked up, not tried one after the other.

.. note::

    ``re:``, ``sh:`` and ``fm:`` patterns are all implemented on top of
    regular expressions, and a badly written one can take very long to
    match. Do not let untrusted users supply ``re:`` patterns.

Quote patterns on the command line, so that your shell does not expand
them itself: ``vesk create --exclude '*.o' ...``.

Exclude files (``--exclude-from``) hold one pattern per line (default style
``fm:``). Blank lines and lines starting with "#" are ignored, and white
space at both ends of a line is stripped.

Pattern files (``--patterns-from``) and ``--pattern`` take lines that start
with a command character, followed by the value:

``R`` (or ``r``)
    A recursion root, as if given as PATH on the command line.
``P`` (or ``p``)
    The default pattern style for the following lines, for example ``P fm``.
``-``
    Exclude what matches, but still descend into excluded directories, so
    that later include lines can pick up paths below them.
``!``
    Exclude what matches and do not descend into it.
``+``
    Include what matches.

The first pattern that matches a path decides whether it is included or
excluded; paths that match no pattern are included. Patterns given with
``--exclude``, ``--exclude-from``, ``--pattern`` and ``--patterns-from`` are
tried in the order of the command line; full-path (``pf:``) patterns win over
all others.

Examples::

    # Exclude all files ending in ".pyc" (fm: matches at any depth)
    $ vesk create --exclude '*.pyc' backup /

    # Exclude a directory below every home directory
    $ vesk create --exclude 'home/*/junk' backup /

    # Exclude the contents of a directory, but keep the directory itself
    $ vesk create --exclude 'home/user/cache/' backup /

    # A shell-style pattern for cache directories at any depth
    $ vesk create --exclude 'sh:home/**/.cache' backup /

    # A regular expression for file names that end in "~"
    $ vesk create --exclude 're:~$' backup /

    # A pattern file: back up /home, keep home/user/keep, skip the rest of
    # home/user without descending into it, and skip object files anywhere
    $ cat patterns.lst
    R /home
    + home/user/keep
    ! home/user
    P fm
    - *.o
    $ vesk create --patterns-from patterns.lst backup

)";

// A raw string literal, so the backslash in 're:web-\d+' reaches the reader as typed here. The
// literal ends at the first closing parenthesis directly followed by a double quote; an example
// containing that pair would cut the text short and break the build. The other topic texts are
// bound by the same rule.
constexpr const char* help_match_archives = R"(Many commands take ``-a`` / ``--match-archives PATTERN`` to select the
archives they work on. The option may be given several times: only archives
that match all the patterns are selected. Placeholders (see
``vesk help placeholders``) are expanded in each pattern.

A pattern starts with a prefix that says what it matches:

``name:`` (the default, if no prefix is given)
    The archive name; see the name styles below.
``aid:``
    The archive id: the archives whose hex id starts with the given hex
    digits. Such a pattern must match exactly one archive, else the command
    fails.
``user:``
    The user who created the archive (an exact match).
``host:``
    The host the archive was created on (an exact match).
``tags:``
    A comma-separated list of tags: the archives that carry all of them.

Archive names are matched in one of these styles, chosen by a second prefix:

``id:`` (the default)
    The name must be exactly the text given.
``sh:``
    A shell-style pattern: ``*`` matches any run of characters other than
    "/", ``?`` one such character, ``[...]`` a character set.
``re:``
    A regular expression; it must match the whole name.

Examples::

    # The archive named exactly "web-1" (equivalent forms)
    $ vesk repo-list -a web-1
    $ vesk repo-list -a name:id:web-1

    # Archives whose names start with "web-"
    $ vesk repo-list -a 'sh:web-*'

    # Archives named web- followed by digits
    $ vesk repo-list -a 're:web-\d+'

    # The one archive whose id starts with 1a2b3c4d
    $ vesk info -a aid:1a2b3c4d

    # Archives of user alice on host laptop that carry the tag "daily"
    $ vesk repo-list -a user:alice -a host:laptop -a tags:daily

)";

// Braces and percent signs are plain text here: do_help renders the markup but expands no
// placeholder, so {hostname} is shown as a name and not as the host's value. In reStructuredText a
// line ending in "::" makes the indented block after it literal, which keeps its line breaks; the
// blank line and the indentation belong to the markup and have to stay.
constexpr const char* help_placeholders = R"(Repository locations, archive names, archive comments, archive match
patterns (``-a``) and the path of the remote vesk program may contain these
placeholders:

{hostname}
    The (short) hostname of the machine.

{fqdn}
    The full name of the machine.

{reverse-fqdn}
    The full name of the machine in reverse domain name notation.

{now}
    The current local date and time, by default in ISO-8601 format. You can
    also give your own format, like ``{now:%Y-%m-%d_%H:%M:%S}``.

{utcnow}
    The current UTC date and time, by default in ISO-8601 format. You can
    also give your own format, like ``{utcnow:%Y-%m-%d_%H:%M:%S}``.

{user}
    The user name (or id, if no name is available) of the user running vesk.

{pid}
    The current process id.

{veskversion}
    The version of vesk, for example: 2.0.0b20.

{veskmajor}
    The version of vesk, only the major version, for example: 2.

{veskminor}
    The version of vesk, only major and minor version, for example: 2.0.

{veskpatch}
    The version of vesk, only major, minor and patch version, for example: 2.0.0.

If literal curly braces need to be used, double them for escaping::

    vesk create --repo /path/to/repo {{literal_text}}

Examples::

    vesk create --repo /path/to/repo {hostname}-{user}-{utcnow} ...
    vesk create --repo /path/to/repo {hostname}-{now:%Y-%m-%d_%H:%M:%S%z} ...
    vesk prune -a 'sh:{hostname}-*' ...

.. note::

    The service manager's unit files treat "%" specially: inside a unit file
    every percent sign must be doubled. So ``{now:%Y-%m-%d}`` written in a unit
    file becomes ``{now:%%Y-%%m-%%d}``.

)";

// The padding sizes follow the formula given with them: SPEC 110 is 2^(110-100) = 1024 bytes, 120
// is 2^20 bytes = 1 MiB and 123 is 2^23 bytes = 8 MiB, so a changed row has to be checked against
// it. The tables sit in literal blocks because their columns are aligned with spaces, which
// running text would not preserve.
constexpr const char* help_compression = R"(It is no problem to mix different compression methods in one repository:
deduplication works on the uncompressed data, and vesk finds out by itself
how a chunk was compressed when it reads it. But the compression of a chunk
is decided by whoever writes it first: if a chunk is already stored, its
stored compression is kept, even when a later backup asks for another one.

If you do not give a compression, lz4 is used: it is very fast and still
compresses well.

Valid compression specifiers are:

none
    Do not compress.

lz4
    Use lz4 compression. Very high speed, very low compression. (default)

zstd[,L]
    Use zstd ("zstandard") compression, a modern wide-range algorithm.
    If you do not explicitly give the compression level L (ranging from 1
    to 22), it uses level 3.

zlib[,L]
    Use zlib ("gz") compression. Medium speed, medium compression.
    If you do not explicitly give the compression level L (ranging from 0
    to 9), it uses level 6.
    Giving level 0 (means "no compression", but still has zlib protocol
    overhead) is usually pointless, you better use "none" compression.

lzma[,L]
    Use lzma ("xz") compression. Low speed, high compression.
    If you do not explicitly give the compression level L (ranging from 0
    to 9), it uses level 6.
    Giving levels above 6 is pointless and counterproductive because it does
    not compress better due to the buffer size used by vesk - but it wastes
    lots of CPU cycles and RAM.

auto,C[,L]
    Use a built-in heuristic to decide per chunk whether to compress or not.
    The heuristic tries with lz4 whether the data is compressible.
    For incompressible data, it will not use compression (uses "none").
    For compressible data, it uses the given C[,L] compression - with C[,L]
    being any valid compression specifier. This can be helpful for media
    files which often cannot be compressed much more.

obfuscate,SPEC,C[,L]
    Use compressed-size obfuscation to make fingerprinting attacks based on
    the observable stored chunk size more difficult. Note:

    - You must combine this with encryption, or it won't make any sense.
    - Your repository size will be bigger, of course.

    The SPEC value determines how the size obfuscation works; its values
    follow.

SPEC values of obfuscate:

*Relative random reciprocal size variation* (multiplicative)

Size will increase by a factor, relative to the compressed data size.
Smaller factors are used often, larger factors rarely.

Available factors::

    1:     0.01 ..        100
    2:     0.1  ..      1,000
    3:     1    ..     10,000
    4:    10    ..    100,000
    5:   100    ..  1,000,000
    6: 1,000    .. 10,000,000

*Randomly sized padding up to the given size* (additive)::

    110: 1kiB (2 ^ (SPEC - 100))
    ...
    120: 1MiB
    ...
    123: 8MiB (max.)

*Padmé padding* (deterministic)::

    250: pads to sums of powers of 2, max 12% overhead

Examples::

    vesk create --compression lz4 ARCHIVE ~/data
    vesk create --compression zstd ARCHIVE ~/data
    vesk create --compression zstd,10 ARCHIVE ~/data
    vesk create --compression zlib ARCHIVE ~/data
    vesk create --compression zlib,1 ARCHIVE ~/data
    vesk create --compression auto,lzma,6 ARCHIVE ~/data
    vesk create --compression auto,lzma ...
    vesk create --compression obfuscate,110,none ...
    vesk create --compression obfuscate,3,auto,zstd,10 ...
    vesk create --compression obfuscate,250,zstd,3 ...

)";

}  // namespace

// do_help both searches this table and builds its suggestions from it, so a topic added here with
// its text can be found and is listed without further changes in this code. Callers get a
// reference to the shared table, not a copy.
const std::vector<std::pair<std::string_view, std::string_view>>& help_topics() {
    // Built on the first call and kept until the program ends. The views point into string
    // literals, which last as long, so they need no owner. The order of the entries is not the one
    // users see, since do_help sorts the names for its error message.
    static const std::vector<std::pair<std::string_view, std::string_view>> topics = {
        {"patterns", help_patterns},
        {"match-archives", help_match_archives},
        {"placeholders", help_placeholders},
        {"compression", help_compression},
    };
    return topics;
}

namespace {

// The result points at the text inside the static table, so it stays valid after the return;
// nullptr means that the name is no topic, and do_help then tries the commands. The comparison is
// exact: neither "Patterns" nor "pattern" finds "patterns".
const std::string_view* find_topic(std::string_view name) {
    for (const auto& t : help_topics())
        if (t.first == name) return &t.second;
    return nullptr;
}

// Makes a text end its last line, so that a shell prompt does not follow on it, without doubling a
// newline that is there: "abc" gains one, "abc\n" stays as it is. Empty text stays empty; back()
// must not be called on it.
std::string with_newline(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

// The two flags take effect only when topic names a command; do_help does not look at them for a
// topic text or for the general help.
struct HelpOptions {
    std::optional<std::string> topic;
    bool epilog_only = false;
    bool usage_only = false;
    static HelpOptions from(const Args& args) {
        // Filled by position, so the values must keep the order of the fields. The two flags have
        // the same type, and swapping them would compile without an error.
        return {args.get_opt_str("topic"), args.get_bool("epilog_only"), args.get_bool("usage_only")};
    }
};

}  // namespace

void build_parser_help(ArgumentParser& p) {
    p.description = "Extra help";
    p.add_argument("--epilog-only").dest("epilog_only").store_true();
    p.add_argument("--usage-only").dest("usage_only").store_true();
    // Optional, so that a bare help command reaches do_help without a topic. No list of choices is
    // attached here; an unknown word is turned down by do_help, whose message names the existing
    // commands and topics.
    p.add_argument("topic").metavar("TOPIC").nargs(argparse::Nargs::optional()).help("additional help on TOPIC");
}

// For callers that already hold the parser and need no lookup by name. The output is the same as
// that of do_help for a command without either flag.
void do_subcommand_help(const ArgumentParser& parser) { write_stdout(parser.format_help()); }

// Reads the options the way do_help does and discards them, so a failure in reading them shows
// before any help is printed.
void check_options_help(const Args& args) { (void)HelpOptions::from(args); }

void do_help(Archiver& archiver, Args& args) {
    const HelpOptions o = HelpOptions::from(args);
    const ArgumentParser& main_parser = archiver.parser();
    const std::optional<std::string>& topic = o.topic;
    // Handled first, because the lookups below dereference topic and need it to have a value.
    if (!topic) {
        write_stdout(main_parser.format_help());
        return;
    }
    // Topics win over commands: a command that shared its name with a topic could not show its own
    // help through this path.
    if (const std::string_view* text = find_topic(*topic)) {
        write_stdout(with_newline(rst_to_terminal(std::string(*text)).str()));
        return;
    }
    if (const ArgumentParser* cmd = main_parser.find_subparser(*topic)) {
        // With both flags given, the epilog wins and usage_only is ignored.
        if (o.epilog_only) {
            // A command without an epilog prints nothing, but the request still counts as answered
            // and does not run into the error below.
            if (!cmd->epilog.empty()) write_stdout(with_newline(process_epilog(cmd->epilog).str()));
        } else if (o.usage_only) {
            // The same formatter as for the full help, told to leave out the epilog.
            write_stdout(cmd->format_help(/*with_epilog=*/false));
        } else {
            write_stdout(cmd->format_help());
        }
        return;
    }
    // Reached only by a word that is neither topic nor command. The names are gathered from the
    // same parser and table that the lookups above used, so the suggestions keep up with changes
    // to either.
    std::vector<std::string> commands;
    if (auto* sp = main_parser.subparsers())
        for (const auto& c : sp->choices()) commands.push_back(c.name);
    // Sorts the copied names, which leaves the order inside the parser as it was; the topics below
    // are copied for the same reason.
    std::sort(commands.begin(), commands.end());
    std::vector<std::string> sorted_topics;
    for (const auto& t : help_topics()) sorted_topics.emplace_back(t.first);
    std::sort(sorted_topics.begin(), sorted_topics.end());
    // The error is tied to the parser of the help command, or to the main parser if there is none
    // by that name. For the word "foo" the message begins with "No help available on foo." and
    // then gives one line of commands and one of topics.
    const ArgumentParser* help_parser = main_parser.find_subparser("help");
    throw argparse::ArgumentError(help_parser ? help_parser : &main_parser,
                                  "No help available on " + *topic + ".\nTry one of the following:\n    Commands: " +
                                      join(commands, ", ") + "\n    Topics: " + join(sorted_topics, ", "));
}

}  // namespace vesk::archiver
