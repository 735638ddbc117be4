#pragma once

// The page's requests as the test host answers them: "invoke" goes to the
// application's dispatcher; dialogs, the clipboard and the opener go to the test
// double, which gives the answers a test queued and records what was asked.

#include "app/app.h"
#include "base/json.h"
#include "test_double.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelpa::testhost {

// One answer of the bridge: the status and its JSON body.
struct BridgeAnswer {
    int status { 200 };
    std::string body;
};

BridgeAnswer json_answer(std::string json_text);
// A failure as the page reads it: the status and {"error": text}.
BridgeAnswer failure_answer(int status, std::string_view text);

// The "opener.open" rule: an absolute local path, or an address whose scheme
// is http, https, mailto or tel.
bool is_openable_target(std::string_view target);

// Why `request` is not a well-formed request of the page; none when it is.
std::optional<std::string> request_problem(const Json& request);

class Bridge {
public:
    Bridge(std::shared_ptr<const CommandTable> commands, std::shared_ptr<AppHandle> app,
        std::shared_ptr<TestDouble> double_);

    // Answers the body of one POST /__bridge (the token is already checked).
    // Blocks until the command has answered.
    BridgeAnswer handle(std::string_view body) const;

private:
    BridgeAnswer invoke(const Json& request) const;
    BridgeAnswer desktop(const Json& request) const;

    std::shared_ptr<const CommandTable> m_commands;
    std::shared_ptr<AppHandle> m_app;
    std::shared_ptr<TestDouble> m_double;
};

} // namespace kelpa::testhost
