#pragma once

// Host events on their way to the pages listening on /__events: every open
// stream has its own queue, and a published event goes into each of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelpa::testhost {

class EventHub {
public:
    struct Stream {
        std::deque<std::string> queue;
    };

    std::shared_ptr<Stream> open();
    void close(const std::shared_ptr<Stream>& stream);

    // Queues `data` (one event's JSON text) for every open stream; answers how
    // many streams it went to.
    size_t publish(const std::string& data);

    // The next event of `stream`; none when `timeout` passed without one.
    std::optional<std::string> next(Stream& stream, std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::shared_ptr<Stream>> m_streams;
};

// The SSE message of one event: a `data` line and the blank line after it.
// `data` is compact JSON, so it holds no line break.
std::string sse_message(const std::string& data);

} // namespace kelpa::testhost
