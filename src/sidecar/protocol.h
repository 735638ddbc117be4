#pragma once

// The engine's wire protocol: one JSON request per line on the engine's
// standard input, one JSON reply per line on its standard output, and the
// errors a call can end with.

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kelpa {

struct SidecarError {
    enum class Kind { NotStarted, Exited, Timeout, Io, Engine, Protocol };

    Kind kind { Kind::NotStarted };
    std::string detail;  // Exited, Io, Protocol
    std::string code;    // Engine
    std::string message; // Engine

    static SidecarError not_started() { return { Kind::NotStarted, {}, {}, {} }; }
    static SidecarError exited(std::string detail) { return { Kind::Exited, std::move(detail), {}, {} }; }
    static SidecarError timeout() { return { Kind::Timeout, {}, {}, {} }; }
    static SidecarError io(std::string detail) { return { Kind::Io, std::move(detail), {}, {} }; }
    static SidecarError engine(std::string code, std::string message)
    {
        return { Kind::Engine, {}, std::move(code), std::move(message) };
    }
    static SidecarError protocol(std::string detail) { return { Kind::Protocol, std::move(detail), {}, {} }; }

    // The sentence shown to the user.
    std::string text() const;
};

// The detail of the Exited error when the interpreter could not be started
// (`error_number` from the process creation): which program was looked for and
// what to install, in the user's words.
std::string interpreter_start_failure(std::string_view interpreter, int error_number);

// The Debian packages the engine needs, as one install command.
inline constexpr std::string_view engine_install_command
    = "sudo apt install python3 python3-fitz python3-pil tesseract-ocr tesseract-ocr-bod";

// Code given to an `ok` false reply that carries no error object.
inline constexpr std::string_view engine_error_unknown = "UNKNOWN";
// Codes the engine sets that callers act on.
inline constexpr std::string_view engine_error_cancelled = "CANCELLED";
inline constexpr std::string_view engine_error_export_font_missing = "EXPORT_FONT_MISSING";

// One request line: {"id":..,"method":..,"params":..} and a line feed, compact,
// object keys inside `params` in ascending byte order. Text that is not valid
// UTF-8 is replaced by U+FFFD.
std::string encode_request(uint64_t id, std::string_view method, const Json& params);
// The same, but text that is not valid UTF-8 is refused with a Protocol error
// instead of being changed on its way to the engine.
Result<std::string, SidecarError> encode_request_checked(uint64_t id, std::string_view method, const Json& params);

// Judges one non-blank reply line (as read, line feed included) against the id
// of the request it answers: the reply's `result` (null when absent), or the
// Protocol or Engine error.
Result<Json, SidecarError> judge_reply(std::string_view line, uint64_t expected_id);

} // namespace kelpa
