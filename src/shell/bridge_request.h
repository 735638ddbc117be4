#pragma once

// The messages between the page and the shell, as plain values. The page posts
// one JSON request per call to the "kelpa" script message handler and gets one
// answer (JSON text, or an error text); the shell sends events by calling
// `window.__kelpaEvent(name, payload)`. No GTK here.

#include "base/json.h"
#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelpa {

// The script message handler the page posts to.
inline constexpr std::string_view bridge_handler_name = "kelpa";

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions; // without the dot
};

struct InvokeRequest {
    std::string command;
    Json args; // always an object
};

struct OpenDialogRequest {
    bool multiple { false };
    bool directory { false };
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
};

struct SaveDialogRequest {
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
    std::optional<std::string> title;
};

enum class MessageLevel { Info, Warning, Error };

struct MessageRequest {
    std::string message;
    std::optional<std::string> title;
    MessageLevel level { MessageLevel::Info };
};

struct ConfirmRequest {
    std::string message;
    std::optional<std::string> title;
};

struct ClipboardWriteRequest {
    std::string text;
};

struct OpenRequest {
    std::string target;
};

// The files the program was asked to open (its command line, or a second start
// on the same data directory) that the page has not taken yet.
struct TakeOpenedFilesRequest { };

// The event that tells the page files wait to be taken.
inline constexpr std::string_view files_opened_event = "files-opened";

// Exactly the operations the page uses; any other kind is refused.
using BridgeRequest = std::variant<InvokeRequest, OpenDialogRequest, SaveDialogRequest, MessageRequest, ConfirmRequest,
    ClipboardWriteRequest, OpenRequest, TakeOpenedFilesRequest>;

// Reads one request. The error is the text the page's promise rejects with.
Result<BridgeRequest> parse_bridge_request(std::string_view text);

// The script that hands one event to the page; both values are JSON-encoded.
std::string event_script(std::string_view name, const Json& payload);

} // namespace kelpa
