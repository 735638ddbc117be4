#pragma once

// The library's server with the connections kept in bounds: a cap on open
// connections, deadlines for reading a request's head and body, a cap on the
// size of a head, and a connection refused (not the process ended) when no
// thread can be started for it. Shared by the files of src/http only.

#include "base/sync.h"
#include "http/http.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace kelpa {

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});

    // Called by a handler on the connection's own thread once the head of its
    // request has been read: the connection is then busy with a request and
    // its body has the body deadline.
    static void request_head_read();

    // Closes the connections that wait for a request head, then waits until
    // every connection has ended (the library's queue shutdown).
    void end_connections();

    // Open connections now (tests).
    size_t open_connections();

private:
    struct Connection {
        int socket;
        Clock::time_point waiting_since;
        bool waiting_for_head { true };
        bool closing { false };
    };

    // Runs on the accepting thread: admits the connection and serves it on a
    // pooled thread, or refuses it.
    bool process_and_close_socket(socket_t socket) override;
    void serve(Connection& connection);
    Connection* admit(int socket);
    void forget(Connection& connection);
    // Answers false once the server is ending its connections.
    bool set_waiting(Connection& connection, bool waiting);

    ConnectionLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::list<Connection> m_connections; // stable addresses while a connection lives
    bool m_ending { false };
};

} // namespace kelpa
