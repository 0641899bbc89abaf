/*
 * Builds the text of a completion script from three pieces of shell code: a fixed preamble with
 * its placeholders filled, tables read from the argument parser, and a fixed dispatcher.
 * completion_script drives this: completion_preamble fills the template, Tables::walk goes down
 * the tree of parsers and collects rows, with completer_for choosing the completers, and
 * bash_table or zsh_table writes the rows as associative arrays. The keys the walk makes and those
 * the dispatchers look up have to agree letter by letter, so a change to a key or to the form of a
 * completer spec must be made on both sides and for both shells.
 */
#include "vesk/archiver/completion.h"

#include <algorithm>
#include <map>

#include "vesk/helpers/argtypes.h"
#include "vesk/helpers/cmdline.h"
#include "vesk/helpers/errors.h"
#include "vesk/helpers/parseformat.h"
#include "vesk/helpers/text.h"

namespace vesk::archiver {

namespace {

// The completers shared by both shells' scripts; the dispatcher of each shell
// reads the tables the generator writes: for every parser (keyed by its
// command path, "vesk", "vesk create", "vesk key export"):
//   _vesk_subs[path]      its subcommands
//   _vesk_opts[path]      its option flags
//   _vesk_vals[path|flag] the completer of the value of an option that takes one
//   _vesk_pos[path]       the completers of its positionals, in order; a
//                         trailing "+" repeats the last one

// The same lines in both shells: how completions ask the repository for
// archive names, ids and tags.
constexpr const char* query_function = R"SH(# Lists the archives in the format $1; never prompts, waits at most a second
# for a lock, and says nothing on errors.
_vesk_query() {
    local -a _vesk_repo_opt
    _vesk_find_repo
    vesk "${_vesk_repo_opt[@]}" --lock-wait 1 repo-list --format "$1" 2>/dev/null </dev/null
}
)SH";

// The functions pass results through variables, not output: _vesk_split_eq leaves the text up to
// the "=" in _vesk_pre and the rest in _vesk_val, and _vesk_offer reads the _vesk_qc and _vesk_qat
// that _vesk_unquote set. For the word --repo="/my the value is --repo=/my, the open quote is "
// and _vesk_qat is 7, so an offer of --repo=/my data is cut to /my data, the part readline
// replaces. _vesk_dequote declares these names local, so that reading the repository option leaves
// the state of the word being completed alone.
constexpr const char* bash_preamble = R"SH(# Completion of the vesk command line for bash: source <(vesk completion bash)
#
# Some completions ask the repository (vesk repo-list): set VESK_REPO and
# VESK_PASSPHRASE so that they work without prompting.

# Words such as "aid:12ab" and "--repo=/path" stay one word.
COMP_WORDBREAKS=${COMP_WORDBREAKS//:/}
COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}

# The word $1 as the shell reads it, without expanding anything: sets
# _vesk_val to its value, _vesk_qc to the quote it leaves open (' or ", empty
# for none) and _vesk_qat to the length of the value before that quote.
_vesk_unquote() {
    local w=$1 out= q= at=0 c i
    for ((i = 0; i < ${#w}; i++)); do
        c=${w:i:1}
        case $q in
            \')
                if [[ $c == \' ]]; then q=; else out+=$c; fi
                ;;
            \")
                if [[ $c == \" ]]; then
                    q=
                elif [[ $c == \\ && ${w:i+1:1} == [\$\`\"\\] ]]; then
                    i=$((i + 1))
                    out+=${w:i:1}
                else
                    out+=$c
                fi
                ;;
            *)
                if [[ $c == \\ ]]; then
                    i=$((i + 1))
                    out+=${w:i:1}
                elif [[ $c == [\'\"] ]]; then
                    q=$c at=${#out}
                else
                    out+=$c
                fi
                ;;
        esac
    done
    _vesk_val=$out _vesk_qc=$q _vesk_qat=$at
}

# The value of the word $1 (see _vesk_unquote).
_vesk_dequote() {
    local _vesk_val _vesk_qc _vesk_qat
    _vesk_unquote "$1"
    printf '%s' "$_vesk_val"
}

# Offers the value $1 for the word being completed, written so that the
# shell reads it back as exactly that value. Readline replaces the text after
# a quote the word leaves open, and closes that quote, or else the whole word.
_vesk_offer() {
    local v=$1 q
    case $_vesk_qc in
        \')
            v=${v:_vesk_qat}
            q=${v//\'/\'\\\'\'}
            ;;
        \")
            v=${v:_vesk_qat}
            q=${v//\\/\\\\}
            q=${q//\"/\\\"}
            q=${q//\$/\\\$}
            q=${q//\`/\\\`}
            q=${q//!/\"\\!\"}
            ;;
        *)
            printf -v q %q "$v"
            # Commas need no backslash once braces have one, and lists such
            # as "--sort-by=name,id" read better without; a tilde after
            # "NAME=" would be expanded as in an assignment.
            if [[ $q != \$\'* ]]; then
                q=${q//\\,/,}
                q=${q//=~/=\\~}
            fi
            ;;
    esac
    COMPREPLY+=("$q")
}

# Offers the file name $1; readline quotes it (compopt -o filenames).
_vesk_offer_file() {
    if [[ -n $_vesk_qc ]]; then COMPREPLY+=("${1:_vesk_qat}"); else COMPREPLY+=("$1"); fi
}

# Sets _vesk_repo_opt to the repository option of the command line being
# completed (empty: the query relies on VESK_REPO).
_vesk_find_repo() {
    _vesk_repo_opt=()
    local i w
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        ((i == COMP_CWORD)) && continue
        w=${COMP_WORDS[i]}
        case $w in
            --repo=*) _vesk_repo_opt=(--repo "$(_vesk_dequote "${w#--repo=}")"); return ;;
            -r=*) _vesk_repo_opt=(--repo "$(_vesk_dequote "${w#-r=}")"); return ;;
            --repo | -r)
                if ((i + 1 < ${#COMP_WORDS[@]} && i + 1 != COMP_CWORD)); then
                    _vesk_repo_opt=(--repo "$(_vesk_dequote "${COMP_WORDS[i + 1]}")")
                    return
                fi
                ;;
            -r?*) _vesk_repo_opt=(--repo "$(_vesk_dequote "${w#-r}")"); return ;;
        esac
    done
}

{QUERY_FUNCTION}
# Splits the value of the word $1 (see _vesk_unquote) of an option joined to
# its value ("--sort-by=na") into _vesk_pre (up to and including the first
# "=") and _vesk_val (the rest). With $2 "dash", only words starting with "-"
# are split.
_vesk_split_eq() {
    _vesk_unquote "$1"
    _vesk_pre=
    if [[ $_vesk_val == *=* && ($2 != dash || $_vesk_val == -*) ]]; then
        _vesk_pre=${_vesk_val%%=*}=
        _vesk_val=${_vesk_val#*=}
    fi
}

# Offers the words of $2 that begin with the value of the word $1.
_vesk_words() {
    _vesk_split_eq "$1"
    local w
    for w in $2; do
        [[ $w == "$_vesk_val"* ]] && _vesk_offer "$_vesk_pre$w"
    done
}

_vesk_files() {
    _vesk_split_eq "$1" dash
    local f
    while IFS= read -r f; do _vesk_offer_file "$_vesk_pre$f"; done < <(compgen -f -- "$_vesk_val")
    compopt -o filenames 2>/dev/null
}

_vesk_dirs() {
    _vesk_split_eq "$1" dash
    local f
    while IFS= read -r f; do _vesk_offer_file "$_vesk_pre$f"; done < <(compgen -d -- "$_vesk_val")
    compopt -o filenames 2>/dev/null
}

# A comma-separated list of the keys $2 for the word $1; with $3 "fcm" the
# rules of files-cache modes apply.
_vesk_comma_list() {
    _vesk_split_eq "$1"
    local chosen= frag=$_vesk_val k c
    if [[ $frag == *,* ]]; then
        chosen=${frag%,*},
        frag=${frag##*,}
    fi
    local -a have=()
    IFS=, read -ra have <<<"${chosen%,}"
    if [[ $3 == fcm ]]; then
        for c in "${have[@]}"; do [[ $c == disabled ]] && return; done
    fi
    for k in $2; do
        [[ $k == "$frag"* ]] || continue
        for c in "${have[@]}"; do [[ $c == "$k" ]] && continue 2; done
        if [[ $3 == fcm ]]; then
            [[ $k == disabled && ${#have[@]} -gt 0 ]] && continue
            for c in "${have[@]}"; do
                [[ ($k == ctime && $c == mtime) || ($k == mtime && $c == ctime) ]] && continue 2
            done
        fi
        _vesk_offer "$_vesk_pre$chosen$k"
    done
}

_vesk_complete_sortby() { _vesk_comma_list "$1" "{SORT_KEYS}"; }
_vesk_complete_filescachemode() { _vesk_comma_list "$1" "{FCM_KEYS}" fcm; }
_vesk_complete_compression_spec() { _vesk_words "$1" "{COMP_SPEC_CHOICES}"; }
_vesk_complete_chunker_params() { _vesk_words "$1" "{CHUNKER_PARAMS_CHOICES}"; }
_vesk_complete_relative_time() { _vesk_words "$1" "{RELATIVE_TIME_CHOICES}"; }
_vesk_complete_file_size() { _vesk_words "$1" "{FILE_SIZE_CHOICES}"; }
_vesk_help_topics() { _vesk_words "$1" "{HELP_CHOICES}"; }

# Archive names, or "aid:" and the first 8 hex digits of archive ids.
_vesk_complete_archive() {
    _vesk_split_eq "$1" dash
    local pre=$_vesk_pre val=$_vesk_val line
    if [[ $val == aid:* ]]; then
        local hex=${val#aid:}
        [[ $hex =~ ^[0-9a-fA-F]*$ ]] || return
        hex=${hex,,}
        while IFS= read -r line; do
            line=${line,,}
            [[ -n $line && $line == "$hex"* ]] && _vesk_offer "${pre}aid:${line:0:8}"
        done < <(_vesk_query '{id}{NL}')
    else
        while IFS= read -r line; do
            [[ -n $line && $line == "$val"* ]] && _vesk_offer "$pre$line"
        done < <(_vesk_query '{archive}{NL}')
    fi
}

# The tags of all archives, each once.
_vesk_complete_tags() {
    _vesk_split_eq "$1" dash
    local line t seen=$'\n'
    local -a parts
    while IFS= read -r line; do
        IFS=, read -ra parts <<<"$line"
        for t in "${parts[@]}"; do
            t=${t# }
            t=${t% }
            [[ -z $t || $seen == *$'\n'"$t"$'\n'* ]] && continue
            seen+=$t$'\n'
            [[ $t == "$_vesk_val"* ]] && _vesk_offer "$_vesk_pre$t"
        done
    done < <(_vesk_query '{tags}{NL}')
}

# File names for words that look like paths, else the current local time.
_vesk_complete_timestamp() {
    _vesk_split_eq "$1" dash
    case $_vesk_val in
        /* | ./* | ../* | . | ..) _vesk_files "$1"; return ;;
    esac
    local ts
    ts=$(date +%Y-%m-%dT%H:%M:%S%z)
    _vesk_offer "$_vesk_pre${ts:0:${#ts}-2}:${ts: -2}"
}
)SH";

// _vesk first replays the words before the cursor to find the parser (cmdpath) and the number of
// positionals already given (npos); a flag with a row in _vesk_vals makes it skip the next word as
// that flag's value. If expect is still set after the loop, the word before the cursor is such a
// flag and the current word its value. The tests then go from value to joined value, flag,
// subcommand and positional, and the first that fits ends the search. With the positionals "A B+"
// and npos 3 the index is past the end, and B is used again because of its "+".
constexpr const char* bash_dispatcher = R"SH(
_vesk_run_spec() {
    case $1 in
        @files) _vesk_files "$2" ;;
        @dirs) _vesk_dirs "$2" ;;
        @none) ;;
        @choices:*) local c=${1#@choices:}; _vesk_words "$2" "${c//|/ }" ;;
        ?*) "$1" "$2" ;;
    esac
}

_vesk() {
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]} cmdpath=vesk i w spec npos=0 expect=
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ -n $expect ]]; then expect=; continue; fi
        case $w in
            --*=*) ;;
            -*) [[ -n ${_vesk_vals["$cmdpath|$w"]+x} ]] && expect=1 ;;
            *)
                if ((npos == 0)) && [[ " ${_vesk_subs[$cmdpath]} " == *" $w "* ]]; then
                    cmdpath="$cmdpath $w"
                else
                    ((npos++))
                fi
                ;;
        esac
    done
    if [[ -n $expect ]]; then
        _vesk_run_spec "${_vesk_vals["$cmdpath|${COMP_WORDS[COMP_CWORD - 1]}"]}" "$cur"
        return
    fi
    if [[ $cur == -*=* ]]; then
        _vesk_run_spec "${_vesk_vals["$cmdpath|${cur%%=*}"]}" "$cur"
        return
    fi
    if [[ $cur == -* ]]; then
        for w in ${_vesk_opts[$cmdpath]}; do [[ $w == "$cur"* ]] && COMPREPLY+=("$w"); done
        return
    fi
    if [[ -n ${_vesk_subs[$cmdpath]} ]] && ((npos == 0)); then
        for w in ${_vesk_subs[$cmdpath]}; do [[ $w == "$cur"* ]] && COMPREPLY+=("$w"); done
        return
    fi
    local -a pos=(${_vesk_pos[$cmdpath]})
    ((${#pos[@]})) || return
    if ((npos < ${#pos[@]})); then
        spec=${pos[npos]}
    else
        spec=${pos[${#pos[@]} - 1]}
        [[ $spec == *+ ]] || return
    fi
    _vesk_run_spec "${spec%+}" "$cur"
}

complete -F _vesk vesk
)SH";

// In zsh, PREFIX holds the current word up to the cursor, words counts from 1 with the command
// itself first, hence the loop from 2, and compadd does the matching and quoting that the bash
// part writes out by hand. _vesk_comma_list reads the finished keys from PREFIX before compset -P
// '*,' moves them out of it; in the other order it would find them gone. In the archive ids the
// colon of "aid:" has a backslash because _describe ends the value at the first bare colon and
// takes the rest as its description.
constexpr const char* zsh_preamble = R"SH(# Completion of the vesk command line for zsh:
#   autoload -Uz compinit && compinit; source <(vesk completion zsh)
#
# Some completions ask the repository (vesk repo-list): set VESK_REPO and
# VESK_PASSPHRASE so that they work without prompting.

# Sets _vesk_repo_opt to the repository option of the command line being
# completed (empty: the query relies on VESK_REPO). (Q) removes the shell
# quoting of a word without expanding anything.
_vesk_find_repo() {
    _vesk_repo_opt=()
    local i w
    for (( i = 2; i <= $#words; i++ )); do
        (( i == CURRENT )) && continue
        w=$words[i]
        case $w in
            (--repo=*) _vesk_repo_opt=(--repo "${(Q)${w#--repo=}}"); return ;;
            (-r=*) _vesk_repo_opt=(--repo "${(Q)${w#-r=}}"); return ;;
            (--repo|-r)
                if (( i + 1 <= $#words && i + 1 != CURRENT )); then
                    _vesk_repo_opt=(--repo "${(Q)words[i+1]}")
                    return
                fi
                ;;
            (-r?*) _vesk_repo_opt=(--repo "${(Q)${w#-r}}"); return ;;
        esac
    done
}

{QUERY_FUNCTION}
# The dispatcher has moved an option joined to its value ("--sort-by=") out
# of PREFIX, so the completers see the value alone.

# Offers the words of $2 in their order under the title $1.
_vesk_words() {
    local -a w
    w=(${=2})
    compadd -V "${1// /-}" -X "$1" -- "${w[@]}"
}

# A comma-separated list of the keys $1; with $2 "fcm" the rules of
# files-cache modes apply.
_vesk_comma_list() {
    local val=$PREFIX chosen= k
    [[ $val == *,* ]] && chosen=${val%,*}
    local -a have out
    have=(${(s:,:)chosen})
    if [[ $2 == fcm ]] && (( ${have[(Ie)disabled]} )); then return 1; fi
    for k in ${=1}; do
        (( ${have[(Ie)$k]} )) && continue
        if [[ $2 == fcm ]]; then
            [[ $k == disabled ]] && (( $#have )) && continue
            [[ $k == ctime ]] && (( ${have[(Ie)mtime]} )) && continue
            [[ $k == mtime ]] && (( ${have[(Ie)ctime]} )) && continue
        fi
        out+=($k)
    done
    compset -P '*,'
    compadd -- "${out[@]}"
}

_vesk_complete_sortby() { _vesk_comma_list "{SORT_KEYS}"; }
_vesk_complete_filescachemode() { _vesk_comma_list "{FCM_KEYS}" fcm; }
_vesk_complete_compression_spec() { _vesk_words "compression algorithms" "{COMP_SPEC_CHOICES}"; }
_vesk_complete_chunker_params() { _vesk_words "chunker params" "{CHUNKER_PARAMS_CHOICES}"; }
_vesk_complete_relative_time() { _vesk_words "relative time" "{RELATIVE_TIME_CHOICES}"; }
_vesk_complete_file_size() { _vesk_words "file size" "{FILE_SIZE_CHOICES}"; }
_vesk_help_topics() {
    local -a topics
    topics=({HELP_CHOICES})
    _describe -t help-topics 'help topics' topics
}

# Archive names, or "aid:" and the first 8 hex digits of archive ids, each
# with its name, time and origin.
_vesk_complete_archive() {
    local val=$PREFIX line id name ts who
    if [[ $val == aid:* ]]; then
        local hex=${val#aid:}
        [[ $hex =~ '^[0-9a-fA-F]*$' ]] || return 1
        hex=${hex:l}
        local -a items
        while IFS=$'\t' read -r id name ts who; do
            id=${id:l}
            [[ -n $id && $id == ${hex}* ]] || continue
            items+=("aid\\:${id[1,8]}:${id[1,8]}: $name ($ts $who)")
        done < <(_vesk_query '{id}{TAB}{archive}{TAB}{time}{TAB}{username}@{hostname}{NL}')
        _describe -t archive-ids 'archive ids' items
    else
        local -a names
        names=(${(f)"$(_vesk_query '{archive}{NL}')"})
        compadd -- "${names[@]}"
    fi
}

# The tags of all archives, each once.
_vesk_complete_tags() {
    local line t
    local -a tags parts
    for line in ${(f)"$(_vesk_query '{tags}{NL}')"}; do
        parts=("${(@s:,:)line}")
        for t in "${parts[@]}"; do
            t=${t# }
            t=${t% }
            [[ -n $t ]] && (( ! ${tags[(Ie)$t]} )) && tags+=($t)
        done
    done
    compadd -- "${tags[@]}"
}

# File names for words that look like paths, else the current local time.
_vesk_complete_timestamp() {
    case $PREFIX in
        (/*|./*|../*|.|..) _files; return ;;
    esac
    local ts
    ts=$(date +%Y-%m-%dT%H:%M:%S%z)
    compadd -- "${ts[1,-3]}:${ts[-2,-1]}"
}
)SH";

// Takes the same steps as the bash dispatcher under zsh's own rules: arrays count from 1, so npos
// 0 means pos[1], and ${=...} asks for the splitting into words that zsh does not do by itself.
// For a joined value such as --sort-by=na, compset -P moves the part up to the "=" out of PREFIX
// before the completer runs, which then matches "na" alone. Completers therefore get no word as an
// argument here, while those for bash get the raw word as $1.
constexpr const char* zsh_dispatcher = R"SH(
_vesk_run_spec() {
    case $1 in
        (@files) _files ;;
        (@dirs) _files -/ ;;
        (@none) return 1 ;;
        (@choices:*) compadd -- "${(@s:|:)${1#@choices:}}" ;;
        (?*) $1 ;;
        (*) return 1 ;;
    esac
}

_vesk() {
    local cmdpath=vesk i w key spec npos=0 expect=0
    local -a subs pos
    for (( i = 2; i < CURRENT; i++ )); do
        w=$words[i]
        if (( expect )); then expect=0; continue; fi
        case $w in
            (--*=*) ;;
            (-*) key="$cmdpath|$w"; (( ${+_vesk_vals[$key]} )) && expect=1 ;;
            (*)
                subs=(${=_vesk_subs[$cmdpath]})
                if (( npos == 0 && ${subs[(Ie)$w]} )); then
                    cmdpath="$cmdpath $w"
                else
                    (( npos++ ))
                fi
                ;;
        esac
    done
    if (( expect )); then
        key="$cmdpath|$words[CURRENT-1]"
        _vesk_run_spec "$_vesk_vals[$key]"
        return
    fi
    if [[ $PREFIX == -*=* ]]; then
        key="$cmdpath|${PREFIX%%=*}"
        spec=$_vesk_vals[$key]
        [[ -n $spec ]] || return 1
        compset -P '*='
        _vesk_run_spec "$spec"
        return
    fi
    if [[ $PREFIX == -* ]]; then
        compadd -- ${=_vesk_opts[$cmdpath]}
        return
    fi
    if [[ -n $_vesk_subs[$cmdpath] ]] && (( npos == 0 )); then
        compadd -- ${=_vesk_subs[$cmdpath]}
        return
    fi
    pos=(${=_vesk_pos[$cmdpath]})
    (( $#pos )) || return 1
    if (( npos < $#pos )); then
        spec=$pos[npos+1]
    else
        spec=$pos[-1]
        [[ $spec == *+ ]] || return 1
    fi
    _vesk_run_spec "${spec%+}"
}

compdef _vesk vesk
)SH";

// Decides whether a positional may be given again, which the tables mark with "+". Other kinds get
// no mark, so the dispatchers stop offering once the places are taken.
bool repeats(const argparse::Option& o) {
    auto kind = o.get_nargs().kind;
    return kind == argparse::Nargs::ZeroOrMore || kind == argparse::Nargs::OneOrMore ||
           kind == argparse::Nargs::Remainder;
}

// The tables of one parser and, recursively, of its subcommands.
struct Tables {
    // Rows as (key, value) pairs in the order they are written out. subs, opts and pos are keyed
    // by the command path, vals by path, "|" and flag. A path without subcommands or positionals
    // has no row there, which the shells read as an empty string.
    std::vector<std::pair<std::string, std::string>> subs, opts, vals, pos;

    // Adds the rows of p under path, then those of its subcommands, depth first. The path grows by
    // a space and the subcommand's name, just as the dispatchers extend cmdpath.
    void walk(const argparse::ArgumentParser& p, const std::string& path) {
        std::vector<std::string> flags, positionals;
        for (const auto& o : p.options()) {
            if (o->is_positional()) {
                // Specs are joined with spaces below and split at them by the dispatchers, so a
                // spec must not contain one. The SHELL argument of the completion command gives
                // "@choices:bash|zsh", without a "+" because it is given once.
                positionals.push_back(completer_for(*o) + (repeats(*o) ? "+" : ""));
                continue;
            }
            // A hidden option gets neither a flag to offer nor a row in vals.
            if (o->is_help_suppressed()) continue;
            for (const auto& f : o->flags()) {
                flags.push_back(f);
                // Each spelling gets its own row, because the dispatchers look the flag up as
                // typed; "vesk create|--files-changed" maps to "@choices:ctime|mtime|disabled".
                // The presence of a row is what tells them that the next word is a value, so an
                // option that takes none must not get one.
                if (o->takes_value()) vals.emplace_back(path + "|" + f, completer_for(*o));
            }
        }
        opts.emplace_back(path, join(flags, " "));
        if (!positionals.empty()) pos.emplace_back(path, join(positionals, " "));
        if (auto* sp = p.subparsers()) {
            std::vector<std::string> names;
            for (const auto& c : sp->choices()) names.push_back(c.name);
            subs.emplace_back(path, join(names, " "));
            for (const auto& c : sp->choices()) walk(c.parser(), path + " " + c.name);
        }
    }
};

// Writes one bash associative array. Keys are quoted because they hold spaces and "|". With -g the
// array is global even if the script is sourced inside a function, where a plain declare would
// make it local to that function.
std::string bash_table(std::string_view name, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out = "declare -gA " + std::string(name) + "=(\n";
    for (const auto& [k, v] : rows) out += "    [" + shell_quote(k) + "]=" + shell_quote(v) + "\n";
    return out + ")\n";
}

// zsh gets the declaration and the assignment as two commands, and the rows as alternating keys
// and values. The signature has to stay that of bash_table, as completion_script picks one of the
// two through a function pointer.
std::string zsh_table(std::string_view name, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out = "typeset -gA " + std::string(name) + "\n" + std::string(name) + "=(\n";
    for (const auto& [k, v] : rows) out += "    " + shell_quote(k) + " " + shell_quote(v) + "\n";
    return out + ")\n";
}

}  // namespace

// Also the list of choices for the argument of the completion command. A new shell needs an entry
// here and a branch in completion_preamble; the choices of table and dispatcher in
// completion_script have to grow too, since they take whatever is not bash for zsh.
const std::vector<std::string>& completion_shells() {
    static const std::vector<std::string> shells = {"bash", "zsh"};
    return shells;
}

// Tries its rules in order: the destination name, the type, the choices, and last whether the
// value is free text. The result is either the name of a preamble function, which must exist in
// both preambles, or a spec starting with "@" that _vesk_run_spec interprets.
std::string completer_for(const argparse::Option& o) {
    using namespace argtypes;
    // Comes before the type, so an argument stored under "topic" gets the help topics whatever its
    // type is.
    if (o.get_dest() == "topic") return "_vesk_help_topics";
    if (const auto& t = o.get_type()) {
        // Built once, on the first call with a typed argument. Keys and values are views, so the
        // T_* names have to live as long as the program.
        static const std::map<std::string_view, std::string_view> by_type = {
            {T_ARCHIVE_NAME, "_vesk_complete_archive"},
            {T_SORT_BY, "_vesk_complete_sortby"},
            {T_FILES_CACHE_MODE, "_vesk_complete_filescachemode"},
            {T_COMPRESSION, "_vesk_complete_compression_spec"},
            {T_PATH, "@dirs"},
            {T_CHUNKER_PARAMS, "_vesk_complete_chunker_params"},
            {T_TAG, "_vesk_complete_tags"},
            {T_RELATIVE_TIME, "_vesk_complete_relative_time"},
            {T_TIMESTAMP, "_vesk_complete_timestamp"},
            {T_FILE_SIZE, "_vesk_complete_file_size"},
        };
        // A type without an entry is no error: it falls through to the choices and then to the two
        // general rules at the end.
        auto it = by_type.find(t->name);
        if (it != by_type.end()) return std::string(it->second);
    }
    // The choices are packed into one spec with "|" between them, and _vesk_run_spec takes them
    // apart again, so a choice can hold neither "|" nor a space.
    if (!o.get_choices().empty()) return "@choices:" + join(o.get_choices(), "|");
    // Plain texts and locations are most often file names; numbers and
    // other typed values have nothing to offer.
    if (!o.get_type() || o.get_type()->name == "str" || o.get_type()->name == argtypes::T_LOCATION) return "@files";
    // Still a spec worth a row: the dispatchers then skip the word after the option as its value,
    // and offer nothing while it is being typed.
    return "@none";
}

// Fills the template of the shell with the word lists and the shared query function. An unknown
// shell throws before anything is put together.
std::string completion_preamble(std::string_view shell, const std::vector<std::string>& help_choices) {
    const char* tmpl = nullptr;
    if (shell == "bash") tmpl = bash_preamble;
    else if (shell == "zsh") tmpl = zsh_preamble;
    else throw ValueError("no completion for shell " + std::string(shell));
    // Topics and command names arrive one group after the other; sorting a copy merges them into
    // one alphabetical list and leaves the caller's vector alone.
    std::vector<std::string> help = help_choices;
    std::sort(help.begin(), help.end());
    // The lists are pasted into shell code and split at spaces there, so an entry may hold commas
    // (zstd,3 is one word) but no space. Keys for _vesk_comma_list can hold no comma either, as it
    // splits the typed word at them: for --sort-by=name,i it keeps "name,", takes "i" as the start
    // of the next key and offers --sort-by=name,id. Its "fcm" rules are tied to the names ctime,
    // mtime and disabled: after "ctime," it offers size, inode and rechunk, but not mtime or
    // disabled.
    const FmtKwargs values = {
        {"SORT_KEYS", FmtArg("timestamp archive name id tags host user")},
        {"FCM_KEYS", FmtArg("ctime mtime size inode rechunk disabled")},
        {"COMP_SPEC_CHOICES", FmtArg("lz4 zstd,3 auto,zstd,10 zlib,6 lzma,6 obfuscate,250,lz4 none")},
        {"CHUNKER_PARAMS_CHOICES", FmtArg("default fixed,4194304 buzhash,19,23,21,4095 buzhash64,19,23,21,4095")},
        {"RELATIVE_TIME_CHOICES", FmtArg("60S 60M 24H 7d 4w 12m 1000y")},
        {"FILE_SIZE_CHOICES", FmtArg("500M 1G 10G 100G 1T")},
        {"HELP_CHOICES", FmtArg(join(help, " "))},
        {"QUERY_FUNCTION", FmtArg(query_function)},
    };
    // The templates are full of other braces, those of the shell and those of repo-list formats
    // such as {archive}{NL}, and these have to reach the script unchanged. So no key above may
    // equal a name used in them, and a formatter that insists on a value for every field would not
    // do here.
    return partial_format(tmpl, values);
}

// The dispatcher goes last because it ends with the line that registers _vesk with the shell; by
// then the functions and tables it uses are defined.
std::string completion_script(const argparse::ArgumentParser& parser, std::string_view shell,
                              const std::vector<std::string>& help_choices) {
    // Also the check of the shell name: past this line, "not bash" can be taken to mean zsh.
    std::string out = completion_preamble(shell, help_choices);
    Tables t;
    // The starting path must equal the value that both dispatchers give cmdpath before their loop.
    t.walk(parser, "vesk");
    auto table = shell == "bash" ? bash_table : zsh_table;
    out += "\n# The command line of this vesk version.\n";
    // The array names are spelled out in the dispatchers and completers, so they cannot be changed
    // here alone.
    out += table("_vesk_subs", t.subs);
    out += table("_vesk_opts", t.opts);
    out += table("_vesk_vals", t.vals);
    out += table("_vesk_pos", t.pos);
    out += shell == "bash" ? bash_dispatcher : zsh_dispatcher;
    return out;
}

}  // namespace vesk::archiver
