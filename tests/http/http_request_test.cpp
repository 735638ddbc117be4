// Reading requests as the server does: Beast's parser fed in pieces, with the
// server's own checks of the head (version, framing, Host, Origin, target).

#include "http/http_server.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

using namespace std::string_literals;

// Checks how request bytes become a parsed head and body, and which heads are refused, without
// opening a socket. A helper plays the connection: it feeds a reader piece by piece, offers unused
// bytes again and copies the outcome into one result. The first two tests judge the reader alone,
// on valid and on malformed input. The third passes the parsed head on to the server's own check,
// which runs after the reader and answers with a refusal or nothing.
struct ReadRequest {
    RequestReader::State state;
    int failure { 0 };
    RequestHead head;
    std::string body;
    size_t left { 0 }; // bytes after the request, left for the next one
};

// Feeds `bytes` to a reader `piece` bytes at a time, keeping what it did not use, as a connection does.
ReadRequest read_request(std::string_view bytes, size_t piece = 1 << 20, size_t head_bytes = 64 * 1024)
{
    RequestReader reader(head_bytes);
    std::string pending;
    ReadRequest read {};
    size_t at = 0;
    while (true) {
        // The state is looked at afresh before each step, so when a head ends inside a piece, the
        // body bytes behind it are read in the same pass. Both calls return how many bytes they
        // used; the rest stays in pending and is offered again together with the next piece.
        if (reader.state() == RequestReader::State::Head)
            pending.erase(0, reader.read_head(pending));
        if (reader.state() == RequestReader::State::Body)
            pending.erase(0, reader.read_body(pending, [&](std::string_view data) {
                read.body += data;
                return true;
            }));
        bool waiting = reader.state() == RequestReader::State::Head || reader.state() == RequestReader::State::Body;
        if (!waiting || at >= bytes.size())
            break;
        // The last piece may be shorter than the others: substr stops at the end of the input,
        // though `at` then moves past it.
        pending += bytes.substr(at, piece);
        at += piece;
    }
    read.state = reader.state();
    read.failure = reader.failure();
    read.head = reader.head();
    // Counts what was fed but not used and what was never fed; the comparison keeps the unsigned
    // subtraction from wrapping once `at` is past the end. In the HTTP/1.0 request below, 45 bytes
    // in pieces of 2, the body ends at byte 42, so nothing is pending and 45 - 42 = 3 remain.
    read.left = pending.size() + (at < bytes.size() ? bytes.size() - at : 0);
    return read;
}

TEST(HttpRequestReader, HeadsAndBodiesInPiecesOfAnySize)
{
    // Puts the allowed oddities into one request: empty lines in front, blanks and tabs around a
    // value, a chunk extension and a trailer. The chunks of 4 and 6 bytes join to the ten bytes of
    // {"id":"x"}, and the 16 bytes of the next request must stay untouched.
    std::string request = "\r\n\r\nPOST /api/doc/result?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1224\r\n"
                           "Transfer-Encoding: chunked\r\nX-A:  \t v \t\r\n\r\n"
                           "4\r\n{\"id\r\n6;ext=1\r\n\":\"x\"}\r\n0\r\nTrailer: t\r\n\r\n"
                           "GET / HTTP/1.1\r\n";
    // One byte at a time splits every line end and chunk size; 4096 delivers the whole request at
    // once.
    for (size_t piece : { 1, 2, 5, 64, 4096 }) {
        SCOPED_TRACE(piece);
        auto read = read_request(request, piece);
        ASSERT_EQ(read.state, RequestReader::State::Done);
        EXPECT_EQ(read.head.method, "POST");
        EXPECT_EQ(read.head.target, "/api/doc/result?x=1");
        EXPECT_EQ(read.head.path, "/api/doc/result");
        EXPECT_EQ(read.head.minor_version, 1);
        EXPECT_TRUE(read.head.chunked);
        EXPECT_EQ(read.head.header("x-a"), std::optional<std::string_view>("v"));
        EXPECT_EQ(read.body, R"({"id":"x"})");
        EXPECT_EQ(read.left, std::string_view("GET / HTTP/1.1\r\n").size());
    }

    auto sized = read_request("POST /a HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef", 2);
    EXPECT_EQ(sized.state, RequestReader::State::Done);
    EXPECT_EQ(sized.head.content_length, std::optional<uint64_t>(3));
    EXPECT_EQ(sized.head.minor_version, 0);
    EXPECT_FALSE(sized.head.keep_alive);
    EXPECT_EQ(sized.body, "abc");
    EXPECT_EQ(sized.left, 3u);
}

TEST(HttpRequestReader, MalformedRequestsAreRefused)
{
    struct Case {
        std::string label;
        std::string bytes;
        int failure;
    };
    // The limit in force is the helper's default of 65,536 bytes, which the runs of 70,000 exceed.
    // The HTTP/2 preface fails with 0, a failure that carries no status, so the state has to be
    // checked besides the number. The NUL case needs its `s` suffix: without it the string would
    // end at the NUL.
    const Case cases[] = {
        { "two lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400 },
        { "a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400 },
        { "a length and chunked", "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400 },
        { "chunked and a length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 400 },
        { "a space too many", "GET / HTTP/1.1 x\r\n\r\n", 400 },
        { "space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400 },
        { "blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400 },
        { "HTTP/2.0 or 1.2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400 },
        { "HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 400 },
        { "NUL in a value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400 },
        { "a chunk size that is no number", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400 },
        { "a chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n", 400 },
        { "the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0 },
        { "a head over its limit", "GET / HTTP/1.1\r\n" + std::string(70'000, 'x') + ": y\r\n\r\n", 431 },
        { "a target over the head limit", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n\r\n", 414 },
        { "carriage returns before a request line", std::string(70000, '\r') + "\n", 400 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The verdict must not depend on where the input happens to be cut.
        for (size_t piece : { 3, 1 << 20 }) {
            auto read = read_request(c.bytes, piece);
            EXPECT_EQ(read.state, RequestReader::State::Failed);
            EXPECT_EQ(read.failure, c.failure);
        }
    }
    // Only empty lines, past the limit of a head.
    std::string crlfs;
    for (int i = 0; i < 40'000; ++i)
        crlfs += "\r\n";
    EXPECT_EQ(read_request(crlfs, 4096).failure, 431);
}

TEST(HttpRequestReader, TheServerChecksTheHead)
{
    struct Case {
        std::string label;
        std::string head;
        int status; // 0: goes on
        std::string path;
    };
    std::string host = "Host: 127.0.0.1:1224\r\n";
    // In absolute form the host in the target decides: a Host of "elsewhere" passes, while a
    // target naming example.org is refused despite a good Host. The long target is one byte over
    // its limit, because the slash comes on top of the repeated letters.
    const Case cases[] = {
        { "plain", "GET /api/ocr HTTP/1.1\r\n" + host, 0, "/api/ocr" },
        { "HTTP/1.0 without a Host", "GET /x HTTP/1.0\r\n", 403, "" },
        { "HTTP/1.1 without a Host", "GET /x HTTP/1.1\r\n", 400, "" },
        { "two Hosts", "GET /x HTTP/1.1\r\n" + host + host, 400, "" },
        { "absolute form", "GET http://127.0.0.1:1224/api/ocr/get_options?a=1 HTTP/1.1\r\nHost: elsewhere\r\n", 0,
            "/api/ocr/get_options" },
        { "absolute form with its own host", "GET HTTP://LOCALHOST:1224 HTTP/1.1\r\n" + host, 0, "/" },
        { "absolute form naming another host", "GET http://example.org:1224/api/ocr HTTP/1.1\r\n" + host, 403, "" },
        { "another scheme", "GET https://127.0.0.1:1224/ HTTP/1.1\r\n" + host, 400, "" },
        { "a coding besides chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n", 400, "" },
        { "an unknown coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n", 400, "" },
        { "chunked in HTTP/1.0", "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n", 400, "" },
        { "a long target", "GET /" + std::string(request_target_limit, 'a') + " HTTP/1.1\r\n" + host, 414, "" },
        { "a local page", "GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:8000\r\n", 0, "/" },
        { "a local page on port 80", "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1\r\n", 0, "/" },
        { "a local page by IPv6", "GET / HTTP/1.1\r\n" + host + "Origin: http://[::1]:5173\r\n", 0, "/" },
        { "a sandboxed page", "GET / HTTP/1.1\r\n" + host + "Origin: null\r\n", 403, "" },
        { "a page elsewhere", "GET / HTTP/1.1\r\n" + host + "Origin: https://pages.example\r\n", 403, "" },
        { "a page by https", "GET / HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:8000\r\n", 403, "" },
        { "a name that only begins like one", "GET / HTTP/1.1\r\n" + host + "Origin: http://localhost.example:80\r\n", 403, "" },
        { "a port that is no number", "GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:8x\r\n", 403, "" },
        { "two Origins", "GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:1\r\nOrigin: http://localhost:2\r\n", 403, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = read_request(c.head + "\r\n");
        // The reader itself has to accept these heads, or the refusal would not come from the
        // check. Done is not demanded, since a chunked POST without its body is still waiting
        // here.
        ASSERT_NE(read.state, RequestReader::State::Failed) << read.failure;
        auto refusal = check_request_head(read.head, 1224);
        int status = refusal ? refusal->status : 0;
        EXPECT_EQ(status, c.status);
        if (status == 0) {
            EXPECT_EQ(read.head.path, c.path);
        }
    }
    // The Origin may name another port than the server's own: 5173 passes while the server is on
    // 1224.
    auto read = read_request("GET / HTTP/1.1\r\nHost: [::1]:1224\r\nOrigin: http://[::1]:5173\r\n\r\n");
    EXPECT_FALSE(check_request_head(read.head, 1224));
    EXPECT_EQ(read.head.origin, std::optional<std::string>("http://[::1]:5173"));
}

} // namespace
} // namespace kelpa
