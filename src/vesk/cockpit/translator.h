// The cockpit's translator: when enabled, some label texts are shown in the
// words of a space mission, to go with the stars of the logo panel (a bit of
// fun for the operator; off by default).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vesk::cockpit {

// The texts it knows, in the order they are tried.
inline constexpr std::pair<std::string_view, std::string_view> VESK_DICTIONARY[] = {
    {"**** You're welcome! ****", "**** Clear skies, commander! **** "},
    {"Files: ", "Stars charted: "},
    {"Unchanged: ", "Unchanged: "},
    {"Modified: ", "Modified: "},
    {"Added: ", "New stars: "},
    {"Other: ", "Other: "},
    {"Errors: ", "Black holes: "},
    {"RC: ", "Landing code: "},
    {"Log", "Ship's log"},
};

class UniversalTranslator {
public:
    bool enabled = false;
    // Flips enabled and returns the new state.
    bool toggle() { return enabled = !enabled; }
    // Disabled: text as it is. Enabled: the translation of a text that is a
    // key; else, in the text, every occurrence of the first key (in table
    // order) it contains replaced by that key's translation; else the text.
    std::string translate(std::string_view text) const;
};

// The program's translator (starts disabled) and its translate operation.
extern UniversalTranslator TRANSLATOR;
std::string T(std::string_view text);

}  // namespace vesk::cockpit
