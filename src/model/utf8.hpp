#pragma once
// UTF-8 helpers shared by the JSON reader, the display-name rules and path display texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes of its UTF-8 form
};

// The well-formed UTF-8 sequence that starts at text[at], or none (overlong forms,
// surrogates and values beyond U+10FFFF are not well-formed).
std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t at);

// The code point that ends at text[end - 1], or none.
std::optional<CodePoint> decode_utf8_before(std::string_view text, std::size_t end);

void append_utf8(std::string& out, char32_t code_point);

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string utf8_display_text(std::string_view text);

}  // namespace model
