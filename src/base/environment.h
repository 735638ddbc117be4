#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// A variable of the process environment; a value that is not valid UTF-8 counts
// as unset. The environment is not changed once threads run, so this is safe to
// call from any thread.
std::optional<std::string> environment_text(std::string_view name);

} // namespace kelpa
