#pragma once

#include <cstdint>
#include <string>

namespace kelpa {

// Milliseconds since the Unix epoch from the wall clock; 0 before the epoch.
int64_t now_millis();
// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string now_iso();
// Record-time text of an instant in milliseconds (negative counts as 0).
std::string format_iso(int64_t millis);

} // namespace kelpa
