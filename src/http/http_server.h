#pragma once

// A loopback HTTP/1.1 server on Boost.Beast and Boost.Asio: the API and the
// browser-test host serve through it.
//
// Beast reads and writes HTTP; this layer adds what no library knows about
// this program:
// - who may be answered: the Host names this server on the loopback address,
//   and an Origin, when there is one, is a web page served from this machine;
// - a decision from the request head alone, before any byte of the body is
//   read (`RequestDecider`): refuse at once, or take the request with a body
//   sink of the route's own and a handler;
// - deadlines on whole messages: the head within `head_deadline`, the body and
//   the answer each within `grace` plus their size at `min_rate`;
// - a cap on open connections that follows the descriptor limit; at the cap,
//   the peer furthest behind (idle, or sending its head or body, or reading its
//   answer, too slowly) makes room for the new connection.
//
// Threads: a few I/O threads run every connection; a handler that may wait
// (on the engine, the disk or a lock) runs on the shared task pool.

#include "base/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelpa {

// An open file sent as an answer's body, read as it is sent.
class AnswerFile {
public:
    // Opens `path` for reading; the error is the system's text.
    static Result<std::shared_ptr<AnswerFile>> open(const std::string& path);
    ~AnswerFile();
    AnswerFile(const AnswerFile&) = delete;
    AnswerFile& operator=(const AnswerFile&) = delete;

    int descriptor() const { return m_descriptor; }
    uint64_t size() const { return m_size; }

private:
    AnswerFile(int descriptor, uint64_t size)
        : m_descriptor(descriptor)
        , m_size(size)
    {
    }
    int m_descriptor;
    uint64_t m_size;
};

// An answer of unknown length, sent in chunks as it is made (an event stream).
class AnswerStream {
public:
    virtual ~AnswerStream() = default;
    // The next piece; none once the stream has ended. May block: it is called
    // on the task pool.
    virtual std::optional<std::string> next() = 0;
    // The connection has ended; `next` is not called again.
    virtual void close() { }
};

// One HTTP answer as the handlers build it.
struct HttpAnswer {
    int status { 200 };
    std::string content_type; // none for an empty body
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body is this file instead of `body`.
    std::shared_ptr<AnswerFile> file;
    // When set, the body is this stream instead of `body`.
    std::shared_ptr<AnswerStream> stream;
};

// The head of a request, checked: HTTP/1.0 or 1.1, one Host (or the authority
// of an absolute-form target) naming this server, no Origin or a local one.
struct RequestHead {
    std::string method;
    // The path and query: the target as sent, or the path and query of an
    // absolute-form target. Nothing decoded.
    std::string target;
    // `target` up to its query.
    std::string path;
    // HTTP/1.<minor_version>
    int minor_version { 1 };
    // In arrival order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // The declared length of the body; none for a chunked body.
    std::optional<uint64_t> content_length;
    bool chunked { false };
    bool keep_alive { true };
    // The Origin of a web page served from this machine, for the CORS headers.
    std::optional<std::string> origin;

    bool has_body() const { return chunked || content_length.value_or(0) > 0; }
    // Every value of the header `name` (compared without case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    // The first value of the header `name`; none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Where a taken request's body goes as it arrives.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next piece of the body. An answer ends the request at once:
    // it is sent, the rest of the body is not read, the connection closes.
    virtual std::optional<HttpAnswer> write(std::string_view piece) = 0;
    // The whole body has arrived; an answer ends the request as `write`'s does.
    virtual std::optional<HttpAnswer> finish() { return std::nullopt; }
};

// A body kept in memory up to `limit` bytes; a longer one is refused with `too_long`.
class MemoryBody final : public BodySink {
public:
    MemoryBody(size_t limit, HttpAnswer too_long, std::optional<uint64_t> declared = std::nullopt);
    std::optional<HttpAnswer> write(std::string_view piece) override;
    // The body, taken out.
    std::string take() { return std::move(m_bytes); }

private:
    size_t m_limit;
    HttpAnswer m_too_long;
    std::string m_bytes;
};

// Where a taken request's handler runs.
enum class HandlerThread {
    // Answers at once from what is in memory: on the connection's I/O thread.
    Io,
    // May wait on the engine, the disk or a lock: on the task pool.
    Pool,
};

// A request taken: its body goes to `body` (null: a body is read and dropped,
// up to a small limit), then `handler` answers it.
struct TakenRequest {
    std::shared_ptr<BodySink> body;
    std::function<HttpAnswer()> handler;
    HandlerThread thread { HandlerThread::Pool };
};

using HeadDecision = std::variant<HttpAnswer, TakenRequest>;
// Decides from the head alone; runs on an I/O thread, so it must not wait.
using RequestDecider = std::function<HeadDecision(const RequestHead&)>;

// How many connections the server keeps open and how fast their peers must be.
struct ConnectionLimits {
    // Open connections at most; fewer when the descriptor limit (RLIMIT_NOFILE)
    // leaves room for fewer: each connection may hold a socket and a file.
    size_t connections { 4096 };
    // How long a kept-alive connection waits for the next request.
    std::chrono::milliseconds idle_wait { std::chrono::seconds(5) };
    // From the first byte of a request to the end of its head.
    std::chrono::milliseconds head_deadline { std::chrono::seconds(10) };
    // A body, and an answer, must arrive within `grace` plus their bytes at `min_rate`.
    std::chrono::milliseconds grace { std::chrono::seconds(10) };
    size_t min_rate { 32 * 1024 }; // bytes per second
    // The most bytes a head may take.
    size_t head_bytes { 64 * 1024 };
};

// The longest request target, in bytes; a longer one is answered 414.
inline constexpr size_t request_target_limit = 8192;

// The server's refusal of a head, before any decider sees it: none when the
// request may go on (a local page's Origin is then set in `head`).
std::optional<HttpAnswer> check_request_head(RequestHead& head, uint16_t port);

// A plain-text answer of the server's own.
HttpAnswer plain_answer(int status, std::string_view text);
// An answer without a body.
HttpAnswer bare_answer(int status, std::vector<std::pair<std::string, std::string>> headers = {});

// Reads one request from bytes as they arrive: empty lines before it skipped,
// its head (within `head_bytes`) with Beast's parser, then its body, chunked or
// of a declared length. Pure: the connections and the fuzz target feed it.
class RequestReader {
public:
    explicit RequestReader(size_t head_bytes);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    enum class State {
        Head,   // reading the head
        Body,   // the head is read; `head` holds it
        Done,   // the body has been read too
        Failed, // `failure` holds the status to answer (0: close without one, for the HTTP/2 preface)
    };
    State state() const { return m_state; }
    int failure() const { return m_failure; }
    const RequestHead& head() const { return m_head; }
    RequestHead& head() { return m_head; }

    // Takes bytes of the head; answers how many were used. Bytes after the head
    // are left for `read_body` (or the next request).
    size_t read_head(std::string_view bytes);
    // Takes bytes of the body, handing each piece of data to `data`; answers
    // how many were used. Stops early when `data` answers false.
    size_t read_body(std::string_view bytes, const std::function<bool(std::string_view)>& data);

private:
    struct Parser;
    void take_head();

    std::unique_ptr<Parser> m_parser;
    size_t m_head_bytes;
    size_t m_seen { 0 };
    size_t m_beast_used { 0 };
    State m_state { State::Head };
    int m_failure { 0 };
    RequestHead m_head;
};

class ServerCore;

class HttpServer {
public:
    // Binds 127.0.0.1:`port` (0 lets the system choose); the error is the
    // system's text. The listening socket is close-on-exec, so that a restart
    // by exec frees the port.
    static Result<std::unique_ptr<HttpServer>> bind(uint16_t port, ConnectionLimits limits, RequestDecider decider);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port actually bound.
    uint16_t port() const;
    // Serves until `stop`, on this thread and a few more. Answers at once after a stop.
    void serve();
    // Ends `serve`: no new connection is taken, idle ones close at once, requests
    // in progress are answered first.
    void stop();
    // Connections open now.
    size_t open_connections() const;
    // How many connections the server keeps open now (the limit and the descriptors).
    size_t connection_cap() const;

private:
    explicit HttpServer(std::shared_ptr<ServerCore> core);
    std::shared_ptr<ServerCore> m_core;
};

} // namespace kelpa
