/*
 * Copies each published event into the queues of the streams open at that moment, where `next`
 * takes them out in order; one mutex guards the list and the queues.
 */
#include "event_hub.h"

#include <algorithm>

namespace kelpa::testhost {

std::shared_ptr<EventHub::Stream> EventHub::open()
{
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(m_mutex);
    m_streams.push_back(stream);
    return stream;
}

void EventHub::close(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_streams, stream);
}

size_t EventHub::publish(const std::string& data)
{
    size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        for (auto& stream : m_streams)
            stream->queue.push_back(data);
        count = m_streams.size();
    }
    // Streams share one condition, so all waiters must wake: notifying one could reach a waiter
    // whose own queue is still empty.
    m_arrived.notify_all();
    return count;
}

std::optional<std::string> EventHub::next(Stream& stream, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_arrived.wait_for(lock, timeout, [&] { return !stream.queue.empty(); }))
        return std::nullopt;
    std::string data = std::move(stream.queue.front());
    stream.queue.pop_front();
    return data;
}

std::string sse_message(const std::string& data)
{
    return "data: " + data + "\n\n";
}

} // namespace kelpa::testhost
