#pragma once

// The engine commands of the window: each passes one request through the
// bridge and answers the JSON text of the engine's result, or the error sentence.

#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kelpa {

class Sidecar;

inline constexpr std::chrono::milliseconds engine_command_timeout { 600'000 };

Result<std::string> engine_ping(Sidecar& sidecar);
Result<std::string> engine_status(Sidecar& sidecar);
Result<std::string> engine_call(Sidecar& sidecar, std::string_view method, const Json& params);

} // namespace kelpa
