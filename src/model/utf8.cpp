/*
 * Decodes and encodes UTF-8 one code point at a time. decode_utf8 accepts only well-formed
 * sequences. decode_utf8_before searches backward from an end by trying each start up to four
 * bytes earlier. utf8_display_text combines decode_utf8 with append_utf8 to copy valid sequences
 * and replace each bad byte with U+FFFD.
 */
#include "model/utf8.hpp"

namespace model {

std::optional<CodePoint> decode_utf8(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t k) -> unsigned char {
        // A read past the end yields 0, which fails every continuation test, so a truncated
        // sequence is rejected without a separate length check.
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
    };
    auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
    unsigned char b0 = byte(0);
    if (at >= text.size()) return std::nullopt;
    if (b0 < 0x80) return CodePoint{b0, 1};
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return std::nullopt;
        return CodePoint{char32_t((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        unsigned char b1 = byte(1);
        // E0 with a second byte below A0 is an overlong form; ED with A0 or more would encode a
        // surrogate.
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) || !cont(1) || !cont(2)) return std::nullopt;
        return CodePoint{char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        unsigned char b1 = byte(1);
        // F0 below 90 is overlong; F4 with 90 or more exceeds U+10FFFF, so F4 8F BF BF is the
        // highest accepted sequence.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90) || !cont(1) || !cont(2) || !cont(3))
            return std::nullopt;
        return CodePoint{char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)),
                         4};
    }
    return std::nullopt;
}

std::optional<CodePoint> decode_utf8_before(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        auto point = decode_utf8(text, end - length);
        // The decoded length must equal the distance to end, so the sequence ends exactly there:
        // for "a" C3 A9 with end 3, index 2 fails and index 1 decodes é with length 2.
        if (point && point->length == length) return point;
    }
    return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8_display_text(std::string_view text) {
    std::string out;
    // Only a lower bound: each replaced byte grows into three output bytes.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (auto point = decode_utf8(text, i)) {
            out.append(text.substr(i, point->length));
            i += point->length;
        } else {
            append_utf8(out, 0xFFFD);
            // Advancing one byte gives a replacement per bad byte: E2 82 at the end of text yields
            // two U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace model
