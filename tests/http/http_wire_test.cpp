// HTTP/1.1 as the server reads and writes it: request heads, body framing,
// chunked bodies and answer heads.

#include "http/http_wire.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

using namespace std::string_literals;

// Runs the HTTP wire functions on bytes and headers held in memory, so no socket is involved. Raw
// text goes through the head parser, while hand-built requests go straight to the functions that
// pick the body framing and decide whether the connection closes. Chunked bodies are fed to a
// decoder in pieces of several sizes, and answer heads are compared as whole strings. Most checks
// walk a table whose rows are independent of each other, and the tests share no state.
TEST(HttpWire, RequestHeadsAreReadOrRefused)
{
    struct Case {
        std::string label;
        std::string head;
        int refusal; // 0: read
    };
    std::string host = "Host: 127.0.0.1:1224\r\n";
    // The NUL row needs the s suffix: as a plain literal it would end at the NUL, and the parser
    // would refuse it for being unfinished instead. The limit rows count a line without its CRLF.
    // "X: " takes 3 bytes, so limit - 3 letters fill a header line exactly. "GET /" and "
    // HTTP/1.1" take 5 + 9 = 14 bytes of a request line. One byte more gives 400 for a header line
    // but 414 for the request line.
    std::vector<Case> cases = {
        { "plain", "GET /api/doc/get_options HTTP/1.1\r\n" + host + "\r\n", 0 },
        { "HTTP/1.0 without headers", "GET / HTTP/1.0\r\n\r\n", 0 },
        { "query and odd bytes in the target", "GET /a?b=%FF&c=\xE8\x97\x8F HTTP/1.1\r\n\r\n", 0 },
        { "value with blanks around it", "POST /api/ocr HTTP/1.1\r\nX-A:  \t v \t\r\n\r\n", 0 },
        { "empty value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", 0 },
        { "unknown method", "BREW /pot HTTP/1.1\r\n\r\n", 400 },
        { "lower-case method", "get / HTTP/1.1\r\n\r\n", 400 },
        { "HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400 },
        { "no version", "GET /\r\n\r\n", 400 },
        { "two spaces", "GET  / HTTP/1.1\r\n\r\n", 400 },
        { "space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400 },
        { "control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400 },
        { "bare line feed", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400 },
        { "carriage return inside a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400 },
        { "NUL inside a value", "GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400 },
        { "blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400 },
        { "no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400 },
        { "empty name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400 },
        { "folded line", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400 },
        { "bytes after the empty line", "GET / HTTP/1.1\r\n\r\nx", 400 },
        { "unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", 400 },
        { "header line at its limit", "GET / HTTP/1.1\r\nX: " + std::string(header_line_limit - 3, 'a') + "\r\n\r\n", 0 },
        { "header line over its limit", "GET / HTTP/1.1\r\nX: " + std::string(header_line_limit - 2, 'a') + "\r\n\r\n", 400 },
        { "request line at its limit", "GET /" + std::string(request_line_limit - 14, 'a') + " HTTP/1.1\r\n\r\n", 0 },
        { "request line over its limit", "GET /" + std::string(request_line_limit - 13, 'a') + " HTTP/1.1\r\n\r\n", 414 },
    };
    for (auto const& c : cases) {
        // The trace names the row in a failure message, since every row fails on the same source
        // line.
        SCOPED_TRACE(c.label);
        auto request = parse_request_head(c.head);
        EXPECT_EQ(request.ok() ? 0 : request.error(), c.refusal);
    }

    // The same header comes twice in different case, and X-B has blanks around its value as well
    // as inside it.
    auto request = parse_request_head("POST /api/ocr?x=1 HTTP/1.0\r\nhost: a\r\nX-B: \t1 2 \r\nHOST: b\r\n\r\n");
    // The checks below dereference the result, so the test has to stop here if the head was
    // refused.
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/api/ocr?x=1");
    EXPECT_EQ(request->minor_version, 0);
    // Names match whatever their case, and repeated headers keep the order in which they arrived.
    EXPECT_EQ(request->header_values("Host"), (std::vector<std::string> { "a", "b" }));
    // Only the outer blanks are cut: "\t1 2 " becomes "1 2".
    EXPECT_EQ(request->header("x-b"), std::optional<std::string_view>("1 2"));
    // An absent header gives no value at all, which keeps it apart from a header that is present
    // but empty.
    EXPECT_EQ(request->header("Origin"), std::nullopt);
}

// Builds the request directly instead of parsing it, so a framing or connection check can't fail
// because of the head parser.
HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers, int minor_version = 1)
{
    HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.minor_version = minor_version;
    request.headers = std::move(headers);
    return request;
}

TEST(HttpWire, BodiesAreFramedByOneRuleOrRefused)
{
    using Kind = BodyFraming::Kind;
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> headers;
        int refusal;
        // Kind and length are compared only in rows that expect no refusal; in the others they are
        // fillers.
        Kind kind;
        uint64_t length;
    };
    // 18446744073709551615 is 2^64 - 1, the largest value a uint64_t holds; the row with one more
    // makes sure the length is refused and doesn't wrap to 0. Equal lengths in two headers are
    // accepted, yet the list "5, 5" in one header is refused. A length of zero counts as no body,
    // so its kind is None.
    std::vector<Case> cases = {
        { "no body", {}, 0, Kind::None, 0 },
        { "length", { { "Content-Length", "12" } }, 0, Kind::Length, 12 },
        { "length zero", { { "content-length", "0" } }, 0, Kind::None, 0 },
        { "the same length twice", { { "Content-Length", "5" }, { "Content-Length", "5" } }, 0, Kind::Length, 5 },
        { "the largest length", { { "Content-Length", "18446744073709551615" } }, 0, Kind::Length, UINT64_MAX },
        { "chunked", { { "Transfer-Encoding", "Chunked" } }, 0, Kind::Chunked, 0 },
        { "two lengths", { { "Content-Length", "5" }, { "Content-Length", "6" } }, 400, Kind::None, 0 },
        { "signed length", { { "Content-Length", "+5" } }, 400, Kind::None, 0 },
        { "negative length", { { "Content-Length", "-1" } }, 400, Kind::None, 0 },
        { "length with a fraction", { { "Content-Length", "5.0" } }, 400, Kind::None, 0 },
        { "list of lengths", { { "Content-Length", "5, 5" } }, 400, Kind::None, 0 },
        { "empty length", { { "Content-Length", "" } }, 400, Kind::None, 0 },
        { "length past 64 bits", { { "Content-Length", "18446744073709551616" } }, 400, Kind::None, 0 },
        { "chunked and a length", { { "Transfer-Encoding", "chunked" }, { "Content-Length", "5" } }, 400, Kind::None, 0 },
        { "another coding", { { "Transfer-Encoding", "gzip, chunked" } }, 400, Kind::None, 0 },
        { "chunked twice", { { "Transfer-Encoding", "chunked" }, { "Transfer-Encoding", "chunked" } }, 400, Kind::None, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto framing = body_framing(with_headers(c.headers));
        ASSERT_EQ(framing.ok() ? 0 : framing.error(), c.refusal);
        if (framing.ok()) {
            EXPECT_EQ(framing->kind, c.kind);
            EXPECT_EQ(framing->length, c.length);
        }
    }
}

// Without a Connection header the version decides: 1.1 stays open and 1.0 closes. A 1.0 client has
// to ask for keep-alive, so "upgrade" alone still closes. In the list "Keep-Alive, CLOSE" the
// close wins, whatever its case.
TEST(HttpWire, ConnectionsCloseWhenTheClientSaysSo)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int minor_version;
        bool close;
    } cases[] = {
        { {}, 1, false },
        { { { "Connection", "close" } }, 1, true },
        { { { "connection", "Keep-Alive, CLOSE" } }, 1, true },
        { {}, 0, true },
        { { { "Connection", "keep-alive" } }, 0, false },
        { { { "Connection", "Keep-Alive" } }, 0, false },
        { { { "Connection", "upgrade" } }, 0, true },
    };
    for (auto const& c : cases) {
        // The rows have no label, so the headers and the version identify them.
        SCOPED_TRACE(::testing::PrintToString(c.headers) + " HTTP/1." + std::to_string(c.minor_version));
        EXPECT_EQ(wants_close(with_headers(c.headers, c.minor_version)), c.close);
    }
    EXPECT_TRUE(expects_continue(with_headers({ { "Expect", "100-Continue" } })));
    EXPECT_FALSE(expects_continue(with_headers({ { "Expect", "200-ok" } })));
    EXPECT_FALSE(expects_continue(with_headers({})));
}

struct Decoded {
    std::string data;
    size_t used { 0 };
    // When done and failed are both false, the bytes ran out in the middle of the body.
    bool done { false };
    bool failed { false };
};

// Feeds `bytes` to a decoder in pieces of `piece` bytes, as they could arrive.
Decoded decode_chunked(std::string_view bytes, size_t piece)
{
    ChunkedDecoder decoder;
    Decoded decoded;
    // The piece size must be above zero, or the loop would never advance. Stepping by a whole
    // piece is right only because a piece that was not fully used ends the loop below.
    for (size_t at = 0; at < bytes.size() && !decoder.done() && !decoder.failed(); at += piece) {
        auto part = bytes.substr(at, piece);
        // One body can reach the callback in several parts, so each is appended.
        size_t used = decoder.feed(part, [&](std::string_view data) { decoded.data.append(data); });
        decoded.used += used;
        if (used < part.size())
            break; // the decoder stopped inside this piece
    }
    decoded.done = decoder.done();
    decoded.failed = decoder.failed();
    return decoded;
}

TEST(HttpWire, ChunkedBodiesDecodeHoweverTheyArrive)
{
    struct Case {
        std::string label;
        std::string bytes;
        std::string data;
        bool done;
        bool failed;
    };
    // Data handed out before an error is not taken back: with size 3 and "hello", "hel" is
    // delivered and the decoder then fails where the line end should be. "A" is hexadecimal for 10
    // bytes. The size 1 followed by 16 zeros is 2^64, one past the largest 64-bit value. The 5000
    // zeros before a 1 still mean size 1, so that row can fail only for the length of its size
    // line.
    std::vector<Case> cases = {
        { "two chunks", "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", "hello, world", true, false },
        { "upper-case size, extension, trailer", "A;name=v\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", "0123456789", true, false },
        { "no chunk at all", "0\r\n\r\n", "", true, false },
        { "unfinished", "5\r\nhel", "hel", false, false },
        { "no size", "\r\nhello\r\n0\r\n\r\n", "", false, true },
        { "size not hexadecimal", "5g\r\nhello\r\n0\r\n\r\n", "", false, true },
        { "signed size", "+5\r\nhello\r\n0\r\n\r\n", "", false, true },
        { "size past 64 bits", "10000000000000000\r\n", "", false, true },
        { "data longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", false, true },
        { "bare line feed", "5\nhello\r\n0\r\n\r\n", "", false, true },
        { "size line over its limit", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", "", false, true },
    };
    for (auto const& c : cases) {
        // Pieces of one byte split every CRLF and every size line, while the last size delivers
        // the body at once. The result has to be the same for all of them.
        for (size_t piece : { size_t(1), size_t(2), size_t(7), c.bytes.size() }) {
            SCOPED_TRACE(c.label + ", pieces of " + std::to_string(piece));
            auto decoded = decode_chunked(c.bytes, piece);
            EXPECT_EQ(decoded.data, c.data);
            EXPECT_EQ(decoded.done, c.done);
            EXPECT_EQ(decoded.failed, c.failed);
        }
    }
    // What follows the body stays for the next request.
    std::string pipelined = "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    // Fed as one piece, so that the decoder has to stop inside it: the body takes 3 + 3 + 3 + 2 =
    // 11 bytes, and the next request starts at offset 11.
    auto decoded = decode_chunked(pipelined, pipelined.size());
    EXPECT_TRUE(decoded.done);
    EXPECT_EQ(pipelined.substr(decoded.used), "GET / HTTP/1.1\r\n\r\n");
}

TEST(HttpWire, AnswerHeadsCarryTheLengthAndTheConnectionsFuture)
{
    HttpAnswer json { .status = 200, .content_type = "application/json", .headers = {}, .body = "{\"a\":1}" };
    // Whole heads are compared, so the order of the lines is fixed too. KeepAlive writes only the
    // Keep-Alive line, and the seven bytes of the body give the length.
    EXPECT_EQ(answer_head(json, "POST", AfterAnswer::KeepAlive),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
        "Keep-Alive: timeout=5, max=5\r\n\r\n");
    // HEAD: the length the body would have, and no ranges on offer.
    HttpAnswer file { .status = 200,
        .content_type = "application/octet-stream",
        .headers = { { "Content-Disposition", "attachment; filename*=UTF-8''a.txt" } },
        .body = "abc" };
    // The answer's own headers come before the content type, and a closing answer carries no
    // Keep-Alive line.
    EXPECT_EQ(answer_head(file, "HEAD", AfterAnswer::Close),
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename*=UTF-8''a.txt\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 3\r\nAccept-Ranges: none\r\n"
        "Connection: close\r\n\r\n");
    // Without a type no body goes out.
    HttpAnswer refusal { .status = 405, .content_type = {}, .headers = { { "Allow", "POST" } }, .body = "x" };
    // The body holds "x", yet the length is 0 because the content type is empty.
    // KeepAliveAnnounced differs from KeepAlive by the extra Connection line.
    EXPECT_EQ(answer_head(refusal, "GET", AfterAnswer::KeepAliveAnnounced),
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n"
        "Connection: keep-alive\r\nKeep-Alive: timeout=5, max=5\r\n\r\n");
}

} // namespace
} // namespace kelpa
