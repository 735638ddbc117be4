/*
 * Looks variables up with getenv, copying the name first because a string_view need not end in a
 * NUL.
 */
#include "base/environment.h"

#include "base/text.h"

#include <cstdlib>

namespace kelpa {

std::optional<std::string> environment_text(std::string_view name)
{
    char const* value = std::getenv(std::string(name).c_str());
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

} // namespace kelpa
