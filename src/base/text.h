#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// Trims Unicode White_Space (the 25 code points of the property) at both ends.
std::string_view trim_unicode(std::string_view text);
bool is_unicode_space(char32_t c);
bool is_valid_utf8(std::string_view text);
// The number of code points of valid UTF-8 text (every byte that does not continue a sequence).
size_t code_point_count(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// The text as XML 1.0 can carry it: invalid UTF-8 sequences become U+FFFD, and the
// characters XML forbids even escaped (the C0 controls but tab, LF and CR, and the
// noncharacters U+FFFE and U+FFFF) are left out.
std::string xml_characters(std::string_view bytes);
std::string ascii_lowercase(std::string_view text);
// True when `text` ends with `suffix`, comparing ASCII letters without case.
bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// A whole number written in decimal digits, after at most one "+", that is no
// larger than `limit`; none for anything else (empty, another sign, white space).
std::optional<uint64_t> parse_whole_number(std::string_view text, uint64_t limit);
// Turns every "%" followed by two hexadecimal digits into the byte of that value;
// every other byte, a "%" without two digits after it included, stays as it is.
std::string percent_decode(std::string_view text);

} // namespace kelpa
