// A small INI reader and writer: "[section]" headers and "key = value" (or
// "key: value") lines, "#" and ";" comment lines, indented continuation
// lines, section and key names kept with their letter case (or, in the
// case-folding mode that configurations written by older programs need,
// option names folded to lower case). No
// interpolation: values are exactly what the file says, so a value can never
// pull in another one. Section and key order are kept, so a file read and
// written again keeps its layout apart from comments and spacing.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/helpers/errors.h"

namespace vesk {

// A malformed file or a missing section; the text names the source and line.
class IniError : public ValueError {
public:
    using ValueError::ValueError;
};

class IniFile {
public:
    using Items = std::vector<std::pair<std::string, std::string>>;

    // How option names compare. Keep: as written ("Key" and "key" are two
    // options). Fold: ASCII letters folded to lower case when read, set and
    // looked up, so "Version" and "version" are the same option and the
    // file is written with the folded names. Section names always keep
    // their case.
    enum class OptionCase { Keep, Fold };

    IniFile() = default;
    explicit IniFile(OptionCase option_case) : option_case_(option_case) {}

    // Parses text; source names the file in error messages. Duplicate
    // sections or keys, lines before the first section and lines that are
    // neither header, option nor comment are errors.
    static IniFile parse(std::string_view text, std::string_view source = "<string>",
                         OptionCase option_case = OptionCase::Keep);
    // Reads and parses a file (OSError when it cannot be read).
    static IniFile read_file(const std::string& path, OptionCase option_case = OptionCase::Keep);

    // "[section]\nkey = value\n...\n\n" for every section, in order; a
    // multi-line value continues on lines indented by a tab.
    std::string to_string() const;

    bool has_section(std::string_view section) const;
    // Adds an empty section; an existing one is an IniError.
    void add_section(std::string section);
    bool remove_section(std::string_view section);
    std::vector<std::string> sections() const;

    bool has_option(std::string_view section, std::string_view key) const;
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    std::string get_or(std::string_view section, std::string_view key, std::string_view fallback) const;
    // Decimal integers; a value that is not one is an IniError.
    std::optional<int64_t> get_int(std::string_view section, std::string_view key) const;
    // 1/yes/true/on and 0/no/false/off (any letter case); others are an IniError.
    std::optional<bool> get_bool(std::string_view section, std::string_view key) const;
    // Sets a key of an existing section (IniError when it does not exist).
    void set(std::string_view section, std::string key, std::string value);
    bool remove_option(std::string_view section, std::string_view key);
    // The keys and values of a section in file order (IniError when missing).
    const Items& items(std::string_view section) const;

private:
    struct Section {
        std::string name;
        Items items;
    };
    Section* find(std::string_view name);
    const Section* find(std::string_view name) const;
    // The option name as this file compares it.
    std::string option_name(std::string_view key) const;
    std::vector<Section> sections_;
    OptionCase option_case_ = OptionCase::Keep;
};

}  // namespace vesk
