#pragma once

// The server's connections, on sockets of its own: a listener on the loopback
// address, a cap on open connections, deadlines for reading a request's head
// and body, a cap on the size of a head, a connection refused (not the process
// ended) when no thread can be started for it, and the keep-alive loop that
// reads each request (http_wire.h) and writes its answer. Shared by the files
// of src/http only.

#include "base/result.h"
#include "base/sync.h"
#include "http/http.h"
#include "http/http_wire.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace kelpa {

// Answers one request; runs on the connection's own thread and may block.
using RequestHandler = std::function<HttpAnswer(const HttpRequest&)>;

class ConnectionServer {
public:
    // Listens on 127.0.0.1:`port` (0 lets the system choose); the error is the errno.
    static Result<std::unique_ptr<ConnectionServer>, int> listen(uint16_t port, ConnectionLimits limits);
    ~ConnectionServer();
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    uint16_t port() const { return m_port; }

    // Accepts connections and serves their requests with `handler` until
    // `stop`, or until accepting fails for good; either way the listener is
    // closed and every connection has ended when it answers. Answers at once
    // after a stop.
    void serve(const RequestHandler& handler);
    // Ends `serve` from another thread, or keeps it from starting.
    void stop();
    // Connections open now (tests).
    size_t open_connections();

    // The wait for a request's next bytes, and for the socket to take an answer.
    static constexpr std::chrono::seconds read_timeout { 5 };
    static constexpr std::chrono::seconds write_timeout { 5 };

private:
    struct Connection {
        int socket;
        Clock::time_point waiting_since;
        bool waiting_for_head { true };
        bool closing { false };
    };

    ConnectionServer(int listener, int wake, uint16_t port, ConnectionLimits limits);

    // Admits the connection and serves it on a pooled thread, or refuses it.
    void accept_one(int socket, const RequestHandler& handler);
    void serve_connection(Connection& connection, const RequestHandler& handler);
    Connection* admit(int socket);
    void forget(Connection& connection);
    // Answers false once the server is ending its connections.
    bool set_waiting(Connection& connection, bool waiting);
    // Closes the connections that wait for a request head and waits until
    // every connection has ended.
    void end_connections();
    void close_listener();

    const uint16_t m_port;
    const ConnectionLimits m_limits;
    // Written by `stop` to wake the accepting thread.
    const int m_wake;
    std::mutex m_mutex;
    int m_listener; // -1 once closed; guarded by `m_mutex`
    bool m_stopped { false };
    bool m_serving { false };
    std::condition_variable m_ended;
    std::list<Connection> m_connections; // stable addresses while a connection lives
    bool m_ending { false };
};

} // namespace kelpa
