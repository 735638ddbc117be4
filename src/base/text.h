#pragma once

#include <string>
#include <string_view>

namespace kelpa {

// Trims Unicode White_Space (the 25 code points of the property) at both ends.
std::string_view trim_unicode(std::string_view text);
bool is_unicode_space(char32_t c);
bool is_valid_utf8(std::string_view text);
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
// Turns every "%" followed by two hexadecimal digits into the byte of that value;
// every other byte, a "%" without two digits after it included, stays as it is.
std::string percent_decode(std::string_view text);

} // namespace kelpa
