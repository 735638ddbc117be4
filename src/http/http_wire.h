#pragma once

// HTTP/1.1 as the server reads and writes it: the head of a request, how its
// body is framed, chunked bodies, and the head of an answer. Pure functions
// over bytes; the connections (http_connections.h) feed them. Shared by the
// files of src/http only.
//
// What is served is deliberately small: no ranges, no compression, no
// upgrades, no multipart handling here (the routes read raw bodies).

#include "base/result.h"
#include "http/http.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpa {

// The longest request line, and the longest header line, in bytes (their line
// ends not counted). A longer request line is answered 414, a longer header 400.
inline constexpr size_t request_line_limit = 8192;
inline constexpr size_t header_line_limit = 8192;
// A kept-alive connection waits this long for its next request, and serves at
// most this many requests.
inline constexpr std::chrono::seconds keep_alive_wait { 5 };
inline constexpr size_t keep_alive_requests = 5;

// One request as the routes see it.
struct HttpRequest {
    std::string method;
    // As sent: the path and the query, nothing decoded.
    std::string target;
    // HTTP/1.<minor_version>: 0 or 1.
    int minor_version { 1 };
    // In arrival order, names as sent; values without the white space around them.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body's first `api_body_limit` bytes; `body_too_long` when more came.
    std::string body;
    bool body_too_long { false };
    // Set when the body could not be read whole: why, for the 400 answer.
    std::optional<std::string> body_error;

    // Every value of the header `name` (compared without case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    // The first value of the header `name`; none when absent.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Reads a request head: the request line and the header lines, each ending in
// CRLF, and the empty line after them (included in `head`). The error is the
// status to answer before closing the connection: 414 for a request line over
// its limit, 400 for anything else malformed.
Result<HttpRequest, int> parse_request_head(std::string_view head);

// How the body of a request is delimited.
struct BodyFraming {
    enum class Kind { None, Length, Chunked };
    Kind kind { Kind::None };
    uint64_t length { 0 }; // for Length
};

// "Transfer-Encoding: chunked", or one "Content-Length" (repeats must agree),
// or no body. Both at once, another transfer coding, or a length that is no
// decimal number are refused (400): the end of the body could not be told.
Result<BodyFraming, int> body_framing(const HttpRequest& request);

// The client asked to close the connection after this request ("Connection:
// close", or HTTP/1.0 without "Connection: keep-alive").
bool wants_close(const HttpRequest& request);
// "Expect: 100-continue": the client waits for a 100 answer before its body.
bool expects_continue(const HttpRequest& request);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
public:
    // Reads what it can of `bytes` and hands every piece of data to `data`;
    // answers how many bytes it took. It takes nothing more once done or failed.
    size_t feed(std::string_view bytes, const std::function<void(std::string_view)>& data);

    // The last chunk and the trailer have been read.
    bool done() const { return m_state == State::Done; }
    // The bytes broke the chunked format (or a line grew past its limit).
    bool failed() const { return m_state == State::Failed; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Failed };

    // Takes one line from `bytes` into `m_line`; answers the bytes taken and
    // whether the line is complete (its CRLF consumed).
    std::pair<size_t, bool> take_line(std::string_view bytes);
    void end_size_line();

    State m_state { State::Size };
    std::string m_line;
    uint64_t m_left { 0 };
    size_t m_trailer_bytes { 0 };
};

// The reason phrase of a status code ("OK", "Bad Request"...); "Unknown" for
// codes the server never sends.
std::string_view status_reason(int status);

// How the connection goes on after an answer.
enum class AfterAnswer {
    Close,
    KeepAlive,
    // HTTP/1.0 kept alive: its client needs to be told so.
    KeepAliveAnnounced,
};

// The status line and the headers of `answer` for a request with `method`:
// the answer's own headers, then Content-Type and the body's Content-Length
// (HEAD answers carry the length the GET answer would have and "Accept-Ranges:
// none"), then the connection's future, then the empty line.
std::string answer_head(const HttpAnswer& answer, std::string_view method, AfterAnswer after);

} // namespace kelpa
