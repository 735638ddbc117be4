#pragma once

#include <string>
#include <string_view>

namespace kelpa {

// `prefix` followed by the 32 lowercase hex digits of a random version-4 UUID.
std::string new_record_id(std::string_view prefix);
// True for `prefix` + 32 lowercase hex digits (the form of every record id).
bool is_record_id(std::string_view id, std::string_view prefix);
// A version-4 UUID in its usual hyphenated form.
std::string new_uuid_text();
// Random bytes from the operating system's cryptographic source.
void random_bytes(unsigned char* out, size_t count);

} // namespace kelpa
