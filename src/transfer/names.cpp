// The rule for names under which a received file may be saved, and their numbered forms.

#include <algorithm>
#include <array>

#include "model/utf8.hpp"
#include "transfer/rules.hpp"

namespace transfer {

namespace {

constexpr std::array<std::string_view, 22> RESERVED_STEMS{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

bool is_forbidden(char32_t c) {
    // Rejects C0 controls, DEL and the C1 range 0x7F–0x9F, then the nine punctuation characters
    // listed below.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

}  // namespace

Status check_safe_file_name(std::string_view name) {
    auto unsafe = [] { return fail(UNSAFE_NAME_TEXT); };
    // MAX_FILE_NAME_BYTES bounds the UTF-8 bytes, not the code points.
    if (name.empty() || name.size() > MAX_FILE_NAME_BYTES) return unsafe();
    if (name == "." || name == "..") return unsafe();
    // A name ending in a space or a dot is rejected, for example "a." or "a ".
    if (name.back() == ' ' || name.back() == '.') return unsafe();
    for (std::size_t at = 0; at < name.size();) {
        auto code_point = model::decode_utf8(name, at);
        // Invalid UTF-8 is rejected like a forbidden character.
        if (!code_point || is_forbidden(code_point->value)) return unsafe();
        at += code_point->length;
    }
    // The stem ends at the first dot, so "con.tar.gz" gives "CON" and is rejected; the
    // upper-casing touches ASCII letters only.
    std::string stem(name.substr(0, name.find('.')));
    std::ranges::transform(stem, stem.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    if (std::ranges::find(RESERVED_STEMS, stem) != RESERVED_STEMS.end()) return unsafe();
    return {};
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    std::size_t dot = name.rfind('.');
    // A dot at position 0 is not taken as an extension. For n = 1, ".bashrc" gives ".bashrc (1)",
    // and for n = 2, "a.tar.gz" gives "a.tar (2).gz".
    bool has_extension = dot != std::string_view::npos && dot != 0;
    std::string numbered(has_extension ? name.substr(0, dot) : name);
    numbered += " (" + std::to_string(n) + ")";
    if (has_extension) numbered += name.substr(dot);
    return numbered;
}

}  // namespace transfer
