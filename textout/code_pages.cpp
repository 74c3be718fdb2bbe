// The upper halves of the three code pages, from their published charts;
// the lower halves are ASCII in all three.
#include <array>

#include "textout/textout.hpp"

namespace textout {
namespace {

using Half = std::array<char16_t, 128>;

// IBM PC, United States.
constexpr Half kPage437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// IBM PC, Western Europe (multilingual Latin 1).
constexpr Half kPage850 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Windows, Western Europe. 0 marks the five bytes the chart leaves
// undefined (81, 8D, 8F, 90, 9D); A0..FF are Latin 1's own.
constexpr Half kPage1252 = [] {
    // Only the first 32 entries, bytes 80..9F, are listed here; the rest start at zero and the
    // loop below fills them in.
    Half half = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88
        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98
    };
    // Index 20h..7Fh stands for byte A0h..FFh, and each of those bytes maps to the code point of
    // the same value; for example, index 41h is byte C1h and gives U+00C1.
    for (int i = 0x20; i < 0x80; ++i) half[static_cast<std::size_t>(i)] = static_cast<char16_t>(0x80 + i);
    return half;
}();

// The number of bytes is chosen by range: one below 80h, two below 800h, three below 10000h, four
// above. For example, U+FFFD gives EF BF BD. The value is not checked, so callers pass table
// entries, U'.' or U+FFFD.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Names are matched exactly and case-sensitively; any other name gives nullopt.
std::optional<CodePage> CodePageNamed(std::string_view name) {
    if (name == "437") return CodePage::k437;
    if (name == "850") return CodePage::k850;
    if (name == "1252") return CodePage::k1252;
    if (name == "ascii") return CodePage::kAscii;
    return std::nullopt;
}

// Control bytes and DEL have no character. Any other byte below 80h is its own code point. An
// upper-half byte is looked up in the page's table, and a zero entry gives nullopt. With kAscii
// every upper byte gives nullopt, because c stays zero.
std::optional<char32_t> CharacterOf(unsigned char byte, CodePage page) {
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    if (byte < 0x80) return byte;
    char16_t c = 0;
    switch (page) {
        case CodePage::k437: c = kPage437[byte - 0x80u]; break;
        case CodePage::k850: c = kPage850[byte - 0x80u]; break;
        case CodePage::k1252: c = kPage1252[byte - 0x80u]; break;
        case CodePage::kAscii: break;
    }
    if (c == 0) return std::nullopt;
    return c;
}

// In the ASCII path every byte outside 20h..7Eh becomes '.'. Trailing spaces and dots are then
// trimmed, including dots that were in the input.
std::string DecodeText(std::span<const unsigned char> bytes, CodePage page) {
    std::string text;
    if (page == CodePage::kAscii) {
        text.reserve(bytes.size());
        for (unsigned char b : bytes) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
        while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
        return text;
    }
    while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == 0)) bytes = bytes.first(bytes.size() - 1);
    text.reserve(bytes.size() * 3);
    for (unsigned char b : bytes) AppendUtf8(text, CharacterOf(b, page).value_or(U'.'));
    return text;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // A stray continuation byte, C0h, C1h, or any byte from F5h up gets length 0 and is never
        // a valid lead.
        std::size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3
                                          : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        bool good = length != 0 && i + length <= text.size();
        // Only the payload bits of the lead byte are kept; each continuation byte then adds six
        // bits to c.
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; good && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points beyond U+10FFFF are not
        // characters.
        if (good && ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                     (length == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
            // For example, E0 80 80 decodes to 0, which is below 800h, so it is an overlong form
            // and is rejected.
            good = false;
        }
        if (!good) {
            AppendUtf8(out, 0xFFFD);
            // Only one byte is passed over, so the bytes that follow are tried again as leads. For
            // example, a trailing E2 82 gives two U+FFFD: the first because the sequence runs past
            // the end, the second because 82 cannot lead.
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

}  // namespace textout
