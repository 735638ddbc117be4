#pragma once

// The desktop as the browser tests see it: canned answers for the dialogs and a
// record of everything the page asked of the desktop.

#include "base/json.h"
#include "base/result.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelpa::testhost {

// Stands in for the desktop: dialogs answer what a test queued, the clipboard
// and the opener only record.
class TestDouble {
public:
    struct Answer {
        bool ok { true };
        Json result;
        std::string error;
    };

    // Queues the answers in the body of POST /__test/answers: one object
    // {"kind", "result"} or {"kind", "error"}, or a list of them. Nothing is
    // queued when any of them is malformed; the failure says which.
    Result<void> queue(const Json& body);
    // The oldest queued answer for `kind`, taken off the queue.
    std::optional<Answer> take(std::string_view kind);

    void record(Json request);
    // Every request of the page other than "invoke", in the order they came.
    Json calls() const;
    // Forgets the queued answers and the recorded requests.
    void reset();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<Answer>, std::less<>> m_answers;
    Json m_calls = Json::array();
};

} // namespace kelpa::testhost
