#pragma once

// The environment of engine processes. The process environment is never
// changed once threads run; values meant for the engine process only are kept
// here as overrides and applied to the environment of each engine process when
// it is started.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

// The engine process will see `name` set to `value`.
void set_engine_env(std::string name, std::string value);
// The engine process will not see `name`, even when the application inherited it.
void remove_engine_env(std::string name);
// Drops the override of `name`, so that the inherited value shows again.
void clear_engine_env(std::string name);
// The override when one is set or removed, else the process environment's value.
// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> engine_env_value(std::string_view name);
// The complete environment ("NAME=value" entries) a new engine process gets.
std::vector<std::string> engine_environment();

} // namespace kelpa
