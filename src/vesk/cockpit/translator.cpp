/*
 * Looks label texts up in a fixed table, first as a whole and then as a part; T() uses the shared
 * TRANSLATOR.
 */
#include "vesk/cockpit/translator.h"

namespace vesk::cockpit {

std::string UniversalTranslator::translate(std::string_view text) const {
    if (!enabled) return std::string(text);
    for (const auto& [key, value] : VESK_DICTIONARY)
        if (text == key) return std::string(value);
    // Only the first key found is replaced: "Files: 3 Errors: 0" becomes "Stars charted: 3 Errors:
    // 0". The search continues in the source text, so inserted words are not translated again.
    for (const auto& [key, value] : VESK_DICTIONARY) {
        if (text.find(key) == std::string_view::npos) continue;
        std::string out;
        size_t pos = 0;
        for (auto hit = text.find(key); hit != std::string_view::npos; hit = text.find(key, pos)) {
            out.append(text.substr(pos, hit - pos));
            out.append(value);
            pos = hit + key.size();
        }
        out.append(text.substr(pos));
        return out;
    }
    return std::string(text);
}

UniversalTranslator TRANSLATOR;

std::string T(std::string_view text) { return TRANSLATOR.translate(text); }

}  // namespace vesk::cockpit
