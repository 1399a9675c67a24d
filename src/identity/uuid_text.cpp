/*
 * Checks device id text without normalizing it. The "urn:uuid:" prefix or the braces are stripped
 * and the rest goes to grouped. A 32-character text is checked digit by digit.
 */
#include "identity/uuid_text.hpp"

#include <string>

namespace identity {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Status grouped(std::string_view text) {
    // These are zero-based hyphen positions, which give groups of 8-4-4-4-12.
    static constexpr std::size_t HYPHENS[] = {8, 13, 18, 23};
    if (text.size() != 36) return fail("invalid UUID length: expected 36 characters, found " + std::to_string(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen = i == HYPHENS[0] || i == HYPHENS[1] || i == HYPHENS[2] || i == HYPHENS[3];
        if (hyphen ? text[i] != '-' : !is_hex(text[i]))
            return fail("invalid UUID character at " + std::to_string(i + 1));
    }
    return {};
}

}  // namespace

Status parse_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) return grouped(text.substr(9));
    if (text.starts_with('{')) {
        if (!text.ends_with('}') || text.size() < 2) return fail("invalid UUID group: missing closing brace");
        return grouped(text.substr(1, text.size() - 2));
    }
    // A 32-character text containing hyphens fails here and is not retried as grouped. Any other
    // length falls through to grouped, so 35 characters gives the length error.
    if (text.size() == 32) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!is_hex(text[i])) return fail("invalid UUID character at " + std::to_string(i + 1));
        return {};
    }
    return grouped(text);
}

}  // namespace identity
