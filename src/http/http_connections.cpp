// Connections of the HTTP server: the listener and its accepting loop,
// admission under a cap, the reading deadlines and the keep-alive loop.

#include "http/http_connections.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

namespace kelpa {

namespace {

using std::chrono::milliseconds;

// Waits up to `wait` for `events` on `socket`; false when they did not come.
bool poll_for(int socket, short events, milliseconds wait)
{
    auto until = Clock::now() + wait;
    for (;;) {
        pollfd fd { socket, events, 0 };
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        int ready = ::poll(&fd, 1, static_cast<int>(std::max(left, milliseconds(0)).count()));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// A connection's socket: what arrived and is not read yet, reads bounded by
// the read time-out and by the deadline of the current phase, and writes that
// wait at most the write time-out.
class ConnectionStream {
public:
    explicit ConnectionStream(int socket)
        : m_socket(socket)
    {
    }

    // Waits up to `wait` for the first byte of a request (or the end of the connection).
    bool wait_for_request(milliseconds wait) const { return !pending().empty() || poll_for(m_socket, POLLIN, wait); }

    void set_deadline(Clock::time_point deadline) { m_deadline = deadline; }

    std::string_view pending() const { return std::string_view(m_buffer).substr(m_begin); }
    void consume(size_t count)
    {
        m_begin += count;
        if (m_begin == m_buffer.size()) {
            m_buffer.clear();
            m_begin = 0;
        }
    }

    // Receives the bytes that come next; false when the connection ended or
    // failed, or nothing came in time.
    bool receive()
    {
        auto left = std::chrono::duration_cast<milliseconds>(m_deadline - Clock::now());
        if (!poll_for(m_socket, POLLIN, std::clamp(left, milliseconds(0), milliseconds(ConnectionServer::read_timeout))))
            return false;
        char chunk[16384];
        ssize_t n;
        do {
            n = ::recv(m_socket, chunk, sizeof(chunk), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        if (m_begin > 0) {
            m_buffer.erase(0, m_begin);
            m_begin = 0;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    bool write_all(std::string_view bytes)
    {
        while (!bytes.empty()) {
            if (!poll_for(m_socket, POLLOUT, milliseconds(ConnectionServer::write_timeout)))
                return false;
            ssize_t n = ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

private:
    int m_socket;
    Clock::time_point m_deadline {};
    std::string m_buffer;
    size_t m_begin { 0 };
};

// The status a head is refused with; 0: the connection just ends (it went
// away, or the head did not come in time), as nobody waits for an answer.
constexpr int close_silently = 0;

// Reads one request head: the request, or the status to refuse it with.
Result<HttpRequest, int> read_head(ConnectionStream& stream, size_t head_bytes)
{
    constexpr std::string_view head_end = "\r\n\r\n";
    size_t scanned = 0;
    while (true) {
        auto bytes = stream.pending();
        auto end = bytes.find(head_end, scanned);
        if (end != std::string_view::npos) {
            size_t length = end + head_end.size();
            if (length > head_bytes)
                return Failure(400);
            auto request = parse_request_head(bytes.substr(0, length));
            stream.consume(length);
            return request;
        }
        if (bytes.find("\r\n") == std::string_view::npos && bytes.size() > request_line_limit)
            return Failure(414);
        // A head within its limit has ended within its first `head_bytes` bytes.
        if (bytes.size() >= head_bytes)
            return Failure(400);
        scanned = bytes.size() < head_end.size() ? 0 : bytes.size() - (head_end.size() - 1);
        if (!stream.receive())
            return Failure(close_silently);
    }
}

// Reads the body as framed, keeping its first `api_body_limit` bytes in the
// request. The rest is read and dropped, so that the connection stays in step
// for its next request.
void read_body(ConnectionStream& stream, const BodyFraming& framing, HttpRequest& request)
{
    auto keep = [&request](std::string_view piece) {
        if (request.body_too_long)
            return;
        size_t room = api_body_limit - request.body.size();
        if (piece.size() > room) {
            request.body.append(piece.substr(0, room));
            request.body_too_long = true;
            return;
        }
        request.body.append(piece);
    };
    auto more = [&] {
        if (!stream.pending().empty() || stream.receive())
            return true;
        request.body_error = "the connection ended before the body";
        return false;
    };
    switch (framing.kind) {
    case BodyFraming::Kind::None:
        return;
    case BodyFraming::Kind::Length:
        for (uint64_t left = framing.length; left > 0;) {
            if (!more())
                return;
            auto bytes = stream.pending();
            size_t piece = static_cast<size_t>(std::min<uint64_t>(left, bytes.size()));
            keep(bytes.substr(0, piece));
            stream.consume(piece);
            left -= piece;
        }
        return;
    case BodyFraming::Kind::Chunked: {
        ChunkedDecoder decoder;
        while (!decoder.done()) {
            if (!more())
                return;
            stream.consume(decoder.feed(stream.pending(), keep));
            if (decoder.failed()) {
                request.body_error = "the chunked body is malformed";
                return;
            }
        }
        return;
    }
    }
}

// An answer without a body, after which the connection closes.
std::string refusal_head(int status)
{
    return answer_head(HttpAnswer { .status = status, .content_type = {}, .headers = {}, .body = {} }, "",
        AfterAnswer::Close);
}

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

// Errors of accept() after which the listener still works: a connection that
// went away before it was taken, or descriptors or memory that ran out for a
// moment (waited out briefly, so as not to spin on the waiting connection).
bool accept_goes_on(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
        return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        std::this_thread::sleep_for(milliseconds(10));
        return true;
    default:
        return false;
    }
}

} // namespace

Result<std::unique_ptr<ConnectionServer>, int> ConnectionServer::listen(uint16_t port, ConnectionLimits limits)
{
    // Close-on-exec: the application restarts itself by exec, and an inherited
    // listener would keep the port taken. SO_REUSEADDR lets the restarted
    // program bind while old connections linger in TIME_WAIT; SO_REUSEPORT is
    // left out, since it would let a second program bind the same port beside
    // this one.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return Failure(errno);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int wake = -1;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(listener, SOMAXCONN) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || (wake = ::eventfd(0, EFD_CLOEXEC)) < 0) {
        int error = errno;
        ::close(listener);
        return Failure(error);
    }
    return std::unique_ptr<ConnectionServer>(new ConnectionServer(listener, wake, ntohs(address.sin_port), limits));
}

ConnectionServer::ConnectionServer(int listener, int wake, uint16_t port, ConnectionLimits limits)
    : m_port(port)
    , m_limits(limits)
    , m_wake(wake)
    , m_listener(listener)
{
}

ConnectionServer::~ConnectionServer()
{
    close_listener();
    ::close(m_wake);
}

void ConnectionServer::close_listener()
{
    std::lock_guard lock(m_mutex);
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
}

void ConnectionServer::serve(const RequestHandler& handler)
{
    int listener = -1;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_listener < 0)
            return;
        m_serving = true;
        listener = m_listener;
    }
    while (true) {
        pollfd fds[2] = { { listener, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (accept_goes_on(errno))
                continue;
            break;
        }
        accept_one(socket, handler);
    }
    close_listener();
    end_connections();
}

void ConnectionServer::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    m_stopped = true;
    if (!m_serving && m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof(one));
}

void ConnectionServer::accept_one(int socket, const RequestHandler& handler)
{
    // Nothing may escape to the accepting loop: any failure here (no thread, no
    // memory) refuses this one connection.
    Connection* connection = nullptr;
    try {
        connection = admit(socket);
        if (connection
            && TaskPool::shared().try_spawn([this, connection, handler] { serve_connection(*connection, handler); }))
            return;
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
}

ConnectionServer::Connection* ConnectionServer::admit(int socket)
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

void ConnectionServer::forget(Connection& connection)
{
    {
        std::lock_guard lock(m_mutex);
        m_connections.remove_if([&](const Connection& c) { return &c == &connection; });
    }
    m_ended.notify_all();
}

bool ConnectionServer::set_waiting(Connection& connection, bool waiting)
{
    std::lock_guard lock(m_mutex);
    connection.waiting_for_head = waiting;
    if (waiting)
        connection.waiting_since = Clock::now();
    return !m_ending;
}

void ConnectionServer::serve_connection(Connection& connection, const RequestHandler& handler)
{
    int socket = connection.socket;
    try {
        ConnectionStream stream(socket);
        for (size_t served = 0; served < keep_alive_requests; ++served) {
            if (!set_waiting(connection, true) || !stream.wait_for_request(keep_alive_wait))
                break;
            stream.set_deadline(Clock::now() + m_limits.head_deadline);
            auto request = read_head(stream, m_limits.head_bytes);
            if (!request) {
                if (request.error() != close_silently)
                    stream.write_all(refusal_head(request.error()));
                break;
            }
            // Busy with a request from here on: its body has the body deadline.
            set_waiting(connection, false);
            stream.set_deadline(Clock::now() + m_limits.body_deadline);
            auto framing = body_framing(*request);
            if (!framing) {
                stream.write_all(refusal_head(framing.error()));
                break;
            }
            if (framing->kind != BodyFraming::Kind::None && expects_continue(*request)
                && !stream.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
                break;
            read_body(stream, *framing, *request);

            // What is left of a body that failed cannot be told from a next request.
            bool close = served + 1 == keep_alive_requests || wants_close(*request) || request->body_error;
            auto after = close ? AfterAnswer::Close
                               : (request->minor_version == 0 ? AfterAnswer::KeepAliveAnnounced : AfterAnswer::KeepAlive);
            auto answer = handler(*request);
            bool with_body = request->method != "HEAD" && !answer.content_type.empty();
            if (!stream.write_all(answer_head(answer, request->method, after)) || (with_body && !stream.write_all(answer.body))
                || close)
                break;
        }
    } catch (...) {
        // A failure of memory (or of a handler) ends this connection only.
    }
    forget(connection);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void ConnectionServer::end_connections()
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

size_t ConnectionServer::open_connections()
{
    std::lock_guard lock(m_mutex);
    return m_connections.size();
}

} // namespace kelpa
