// Connections of the HTTP server: admission under a cap, the reading deadlines
// and the keep-alive loop. The library parses and answers each request
// (`process_request`) from the stream given here.

#include "http/http_connections.h"

#include "base/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace kelpa {

namespace {

using std::chrono::milliseconds;

// A socket read through a buffer, every read bounded by the library's read
// time-out and by the deadline of the current phase, and the bytes of a head
// by the head limit; writes wait at most the library's write time-out.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int socket, milliseconds read_timeout, milliseconds write_timeout, size_t head_bytes)
        : m_socket(socket)
        , m_read_timeout(read_timeout)
        , m_write_timeout(write_timeout)
        , m_head_bytes(head_bytes)
    {
    }

    // Waits up to `wait` for the first byte of a request (or the end of the connection).
    bool wait_for_request(milliseconds wait) const { return m_begin < m_end || poll_for(POLLIN, wait); }

    void begin_head(Clock::time_point deadline)
    {
        m_deadline = deadline;
        m_head_left = m_head_bytes;
        m_in_head = true;
    }
    void begin_body(Clock::time_point deadline)
    {
        m_deadline = deadline;
        m_in_head = false;
    }

    // A read failed (deadline, size limit, end of the connection): what is
    // left of the request cannot be told from a next one.
    bool failed() const { return m_failed; }

    bool is_readable() const override { return m_begin < m_end || poll_for(POLLIN, read_wait()); }
    bool is_writable() const override { return poll_for(POLLOUT, m_write_timeout); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (m_in_head) {
            if (m_head_left == 0) {
                m_failed = true;
                return -1;
            }
            size = std::min(size, m_head_left);
        }
        if (m_begin == m_end) {
            if (!poll_for(POLLIN, read_wait())) {
                m_failed = true;
                return -1;
            }
            ssize_t n;
            do {
                n = ::recv(m_socket, m_buffer, sizeof(m_buffer), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                m_failed = true;
                return n;
            }
            m_begin = 0;
            m_end = static_cast<size_t>(n);
        }
        size_t count = std::min(size, m_end - m_begin);
        std::copy_n(m_buffer + m_begin, count, ptr);
        m_begin += count;
        if (m_in_head)
            m_head_left -= count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        ssize_t n;
        do {
            n = ::send(m_socket, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
    socket_t socket() const override { return m_socket; }

private:
    // The read time-out, cut short by the phase's deadline (nothing once it has passed).
    milliseconds read_wait() const
    {
        auto left = std::chrono::duration_cast<milliseconds>(m_deadline - Clock::now());
        return std::clamp(left, milliseconds(0), m_read_timeout);
    }

    bool poll_for(short events, milliseconds wait) const
    {
        auto until = Clock::now() + wait;
        for (;;) {
            pollfd fd { m_socket, events, 0 };
            auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            int ready = ::poll(&fd, 1, static_cast<int>(std::max(left, milliseconds(0)).count()));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return false;
        }
    }

    template<typename Query>
    void address_of(Query query, std::string& ip, int& port) const
    {
        sockaddr_storage address {};
        socklen_t length = sizeof(address);
        if (query(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        char text[INET6_ADDRSTRLEN] {};
        if (address.ss_family == AF_INET) {
            auto const& v4 = reinterpret_cast<const sockaddr_in&>(address);
            ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
            port = ntohs(v4.sin_port);
        } else if (address.ss_family == AF_INET6) {
            auto const& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
            port = ntohs(v6.sin6_port);
        }
        ip = text;
    }

    int m_socket;
    milliseconds m_read_timeout;
    milliseconds m_write_timeout;
    size_t m_head_bytes;
    Clock::time_point m_deadline {};
    bool m_in_head { true };
    size_t m_head_left { 0 };
    char m_buffer[16384];
    size_t m_begin { 0 };
    size_t m_end { 0 };
    bool m_failed { false };
};

// What the connection this thread serves does once a request's head is read:
// set while `GuardedServer::serve` runs.
thread_local std::function<void()> head_read;

// Every accepted connection is handed straight back to the server on the
// accepting thread, which decides there whether and where it is served.
class InlineQueue final : public httplib::TaskQueue {
public:
    explicit InlineQueue(GuardedServer& server)
        : m_server(server)
    {
    }
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override { m_server.end_connections(); }

private:
    GuardedServer& m_server;
};

// A refusal that never blocks the accepting thread: a short answer if the
// socket takes it at once, then the connection is closed.
void refuse(int socket)
{
    constexpr std::string_view answer = "HTTP/1.1 503 Service Unavailable\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\n"
                                        "Content-Length: 30\r\n"
                                        "Connection: close\r\n"
                                        "\r\n"
                                        "Too many connections to serve.";
    [[maybe_unused]] auto sent = ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

milliseconds seconds_of(time_t seconds, time_t microseconds)
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
}

} // namespace

GuardedServer::GuardedServer(ConnectionLimits limits)
    : m_limits(limits)
{
    new_task_queue = [this] { return new InlineQueue(*this); };
}

void GuardedServer::request_head_read()
{
    if (head_read)
        head_read();
}

bool GuardedServer::process_and_close_socket(socket_t socket)
{
    // Accepted sockets are not close-on-exec by the library: the engine and a
    // restart by exec must not inherit them.
    int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0)
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);

    // Nothing may escape to the library's accepting loop, which would end the
    // process: any failure here (no thread, no memory) refuses this one connection.
    Connection* connection = nullptr;
    try {
        connection = admit(socket);
        if (connection && TaskPool::shared().try_spawn([this, connection] { serve(*connection); }))
            return true;
    } catch (...) {
    }
    if (connection) {
        forget(*connection);
        try {
            log_warn(log_target::http, "无法为 HTTP 连接启动线程，已拒绝该连接");
        } catch (...) {
        }
    }
    refuse(socket);
    return false;
}

GuardedServer::Connection* GuardedServer::admit(int socket)
{
    std::lock_guard lock(m_mutex);
    size_t open = static_cast<size_t>(
        std::count_if(m_connections.begin(), m_connections.end(), [](const Connection& c) { return !c.closing; }));
    if (open >= m_limits.connections) {
        Connection* oldest = nullptr;
        for (auto& c : m_connections) {
            if (c.waiting_for_head && !c.closing && (!oldest || c.waiting_since < oldest->waiting_since))
                oldest = &c;
        }
        if (!oldest)
            return nullptr;
        // Its thread sees the end of the connection and closes the socket
        // after taking it off the list, under this lock: the descriptor
        // cannot be reused while it is shut down here.
        oldest->closing = true;
        ::shutdown(oldest->socket, SHUT_RDWR);
    }
    m_connections.push_back(Connection { socket, Clock::now() });
    return &m_connections.back();
}

void GuardedServer::forget(Connection& connection)
{
    {
        std::lock_guard lock(m_mutex);
        m_connections.remove_if([&](const Connection& c) { return &c == &connection; });
    }
    m_ended.notify_all();
}

bool GuardedServer::set_waiting(Connection& connection, bool waiting)
{
    std::lock_guard lock(m_mutex);
    connection.waiting_for_head = waiting;
    if (waiting)
        connection.waiting_since = Clock::now();
    return !m_ending;
}

void GuardedServer::serve(Connection& connection)
{
    int socket = connection.socket;
    try {
        ConnectionStream stream(socket, seconds_of(read_timeout_sec_, read_timeout_usec_),
            seconds_of(write_timeout_sec_, write_timeout_usec_), m_limits.head_bytes);
        head_read = [this, &connection, &stream] {
            set_waiting(connection, false);
            stream.begin_body(Clock::now() + m_limits.body_deadline);
        };
        auto keep_alive_wait = std::chrono::seconds(keep_alive_timeout_sec_);
        for (size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!set_waiting(connection, true) || !stream.wait_for_request(keep_alive_wait))
                break;
            stream.begin_head(Clock::now() + m_limits.head_deadline);
            bool closed = false;
            if (!process_request(stream, left == 1, closed, nullptr) || closed || stream.failed())
                break;
        }
    } catch (...) {
        // A failure of the library (or of memory) ends this connection only.
    }
    head_read = nullptr;
    forget(connection);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void GuardedServer::end_connections()
{
    std::unique_lock lock(m_mutex);
    m_ending = true;
    for (auto& c : m_connections) {
        if (c.waiting_for_head && !c.closing) {
            c.closing = true;
            ::shutdown(c.socket, SHUT_RDWR);
        }
    }
    m_ended.wait(lock, [this] { return m_connections.empty(); });
    m_ending = false;
}

size_t GuardedServer::open_connections()
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

} // namespace kelpa
