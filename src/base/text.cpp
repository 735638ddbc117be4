/*
 * Checks, trims and converts UTF-8 text and parses small ASCII notations, independent of the
 * locale. Validation, trimming and the two cleaning functions share one strict decoder, which
 * reports a bad sequence as length 0; each caller decides whether that means stop, refuse or
 * replace. The ASCII helpers work byte by byte and leave bytes above 0x7F alone.
 */
#include "base/text.h"

#include <cstdint>

namespace kelpa {

bool is_unicode_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return false;
    }
}

namespace {

// Decodes one UTF-8 sequence at `i`; answers the code point and its length, or length 0 when invalid.
struct Decoded {
    char32_t code_point;
    size_t length;
};

// `i` must lie inside the text. The first byte gives the length and the top bits, and each
// continuation byte adds six more: E4 BD A0 gives 4, then 0x13D, then 0x4F60.
Decoded decode_at(std::string_view s, size_t i)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80)
        return { b0, 1 };
    size_t length;
    char32_t cp;
    // C0 and C1 could only start overlong two-byte forms, so the range begins at C2 and needs no
    // later check.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        return { 0, 0 };
    }
    if (i + length > s.size())
        return { 0, 0 };
    for (size_t k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return { 0, 0 };
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are invalid.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return { 0, 0 };
    return { cp, length };
}

// Start of the code point that ends right before `end` (text assumed valid there).
size_t previous_start(std::string_view s, size_t end)
{
    // `end` must be above 0. The walk back stops after four bytes, the longest sequence, so stray
    // continuation bytes cannot make it run far.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4)
        --i;
    return i;
}

} // namespace

size_t code_point_count(std::string_view text)
{
    size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

std::optional<uint64_t> parse_whole_number(std::string_view text, uint64_t limit)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        // Refuses before the value can pass the limit or overflow. With limit 255 and value 25,
        // digit 5 passes because 250 / 10 is 25, while digit 6 fails because 249 / 10 is 24. The
        // first test keeps the unsigned subtraction from wrapping.
        if (digit > limit || value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The result is a view into the same storage, so it lives no longer than the input. An invalid
// byte counts as content and ends the trimming on its side.
std::string_view trim_unicode(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode_at(text, begin);
        if (d.length == 0 || !is_unicode_space(d.code_point))
            break;
        begin += d.length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = previous_start(text, end);
        // Stepping back over a stray continuation byte can land on a space already trimmed from
        // the front.
        if (start < begin)
            break;
        auto d = decode_at(text, start);
        // The decoded sequence must end exactly at `end`. For a space followed by a stray 0x80,
        // the walk back finds the space, but its length 1 leaves the 0x80 uncovered, so nothing is
        // cut.
        if (d.length == 0 || start + d.length != end || !is_unicode_space(d.code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        auto d = decode_at(text, i);
        if (d.length == 0)
            return false;
        i += d.length;
    }
    return true;
}

namespace {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD and every code point
// that `keep` refuses left out.
template<typename Keep>
std::string copy_valid_utf8(std::string_view bytes, Keep keep)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto d = decode_at(bytes, i);
        if (d.length == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so a valid character right after the bad byte is still
            // found. A sequence cut off after two bytes therefore gives two replacement
            // characters.
            ++i;
            continue;
        }
        if (keep(d.code_point))
            out.append(bytes.substr(i, d.length));
        i += d.length;
    }
    return out;
}

} // namespace

std::string to_valid_utf8(std::string_view bytes)
{
    return copy_valid_utf8(bytes, [](char32_t) { return true; });
}

std::string xml_characters(std::string_view bytes)
{
    return copy_valid_utf8(bytes, [](char32_t c) {
        return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
    });
}

std::string ascii_lowercase(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix)
{
    if (text.size() < suffix.size())
        return false;
    // The sizes are byte counts, and bytes outside ASCII must match exactly.
    return ascii_lowercase(text.substr(text.size() - suffix.size())) == ascii_lowercase(suffix);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes once: "%2541" gives "%41", because the output is not scanned again. The result can hold
// any byte, so it need not be valid UTF-8.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace kelpa
