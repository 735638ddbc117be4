/*
 * Translates between HTTP/1.x bytes and the program's request and answer types, without touching a
 * socket. A complete head is parsed first; its headers then tell how the body is delimited, and a
 * chunked body goes through a decoder that keeps its place between calls. Head errors are returned
 * as the status to answer, while the decoder records failure in its own state. Anything ambiguous
 * about where a line or a body ends is refused, since the next request on the connection starts
 * there.
 */
#include "http/http_wire.h"

#include "base/text.h"

#include <array>
#include <charconv>

namespace kelpa {

namespace {

constexpr std::string_view crlf = "\r\n";
// The longest line of a chunk size (with its extensions), and the most bytes
// of trailer lines after the last chunk.
constexpr size_t chunk_size_line_limit = 4096;
constexpr size_t trailer_limit = 64 * 1024;

// Compared with case, so "get" is refused with 400. A method listed here may still have no route.
constexpr std::array<std::string_view, 9> known_methods {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"
};

bool same_letters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// A character of a header name (an RFC 9110 token).
bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte that may stand in a request target: visible ASCII and every byte above it.
bool is_target_byte(char c)
{
    // `char` may be signed: without the cast, bytes from 0x80 up could turn negative and fail the
    // comparison.
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The comma-separated elements of a header value, each trimmed.
template<typename Visit>
void for_each_element(std::string_view value, Visit&& visit)
{
    // Empty elements are visited too: "a,,b" gives "a", "" and "b", and an empty value gives one
    // empty element.
    while (true) {
        auto comma = value.find(',');
        visit(trim_blanks(value.substr(0, comma)));
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

// Looks through every line of that name, so "Connection: keep-alive, Close" contains "close" just
// as a separate line would.
bool has_element(const HttpRequest& request, std::string_view name, std::string_view element)
{
    bool found = false;
    for (auto const& value : request.header_values(name))
        for_each_element(value, [&](std::string_view e) { found = found || same_letters(e, element); });
    return found;
}

// "METHOD SP target SP HTTP/1.x", the line end already taken off.
Result<void, int> read_request_line(std::string_view line, HttpRequest& request)
{
    // The limit covers the whole line, method and version included.
    if (line.size() > request_line_limit)
        return Failure(414);
    // Taking the first and last space leaves any extra ones in the target, where the byte check
    // refuses them. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 bytes
    // from index 4.
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last)
        return Failure(400);
    auto method = line.substr(0, first);
    auto target = line.substr(first + 1, last - first - 1);
    auto version = line.substr(last + 1);
    bool known = false;
    for (auto m : known_methods)
        known = known || m == method;
    if (!known || target.empty())
        return Failure(400);
    for (char c : target) {
        if (!is_target_byte(c))
            return Failure(400);
    }
    if (version == "HTTP/1.1")
        request.minor_version = 1;
    else if (version == "HTTP/1.0")
        request.minor_version = 0;
    else
        return Failure(400);
    request.method = std::string(method);
    request.target = std::string(target);
    return {};
}

// "name: value"; no white space before the colon, no folded lines.
Result<void, int> read_header_line(std::string_view line, HttpRequest& request)
{
    if (line.size() > header_line_limit)
        return Failure(400);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return Failure(400);
    auto name = line.substr(0, colon);
    // A space is no token character, so "Host : x" is refused here.
    for (char c : name) {
        if (!is_token_char(c))
            return Failure(400);
    }
    auto value = trim_blanks(line.substr(colon + 1));
    for (char c : value) {
        // Tabs inside a value and bytes from 0x80 up are kept; other control characters are
        // refused. An empty value passes.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F)
            return Failure(400);
    }
    request.headers.emplace_back(std::string(name), std::string(value));
    return {};
}

std::optional<uint64_t> decimal(std::string_view text)
{
    uint64_t value = 0;
    // For an unsigned type `from_chars` takes no sign and no leading space, and it reports
    // overflow. Requiring it to stop at the end refuses "12a"; "+5" and 18446744073709551616
    // (2^64) give none as well.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::vector<std::string> HttpRequest::header_values(std::string_view name) const
{
    std::vector<std::string> values;
    for (auto const& [key, value] : headers) {
        if (same_letters(key, name))
            values.push_back(value);
    }
    return values;
}

// The view points into the request's own headers, so it must not outlive them or a change to them.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (same_letters(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

// Expects exactly one head, up to and including its empty line: a missing end and bytes after the
// end both fail. The caller therefore has to cut the head off before any body bytes.
Result<HttpRequest, int> parse_request_head(std::string_view head)
{
    HttpRequest request;
    bool first = true;
    while (true) {
        auto end = head.find(crlf);
        // With no line end in sight, an overlong first line is still reported as 414, as
        // `read_request_line` would do; other unfinished heads get 400.
        if (end == std::string_view::npos)
            return Failure(first && head.size() > request_line_limit ? 414 : 400);
        auto line = head.substr(0, end);
        head.remove_prefix(end + crlf.size());
        // A line feed or carriage return of its own inside a line: the line ends are in doubt.
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return Failure(400);
        if (first) {
            TRY_VOID(read_request_line(line, request));
            first = false;
            continue;
        }
        if (line.empty())
            break;
        // `front` needs a non-empty line, which the break above ensures.
        if (is_blank(line.front()))
            return Failure(400); // a folded header line
        TRY_VOID(read_header_line(line, request));
    }
    if (!head.empty())
        return Failure(400);
    return request;
}

// Chunked coding and a declared length together are refused, because they could disagree on where
// the body ends. So is any coding besides a single "chunked", such as "gzip, chunked".
Result<BodyFraming, int> body_framing(const HttpRequest& request)
{
    auto codings = request.header_values("Transfer-Encoding");
    auto lengths = request.header_values("Content-Length");
    if (!codings.empty()) {
        if (!lengths.empty() || codings.size() != 1 || !same_letters(trim_blanks(codings[0]), "chunked"))
            return Failure(400);
        return BodyFraming { BodyFraming::Kind::Chunked, 0 };
    }
    if (lengths.empty())
        return BodyFraming {};
    std::optional<uint64_t> length;
    // Repeated lengths pass when they agree: two lines of 5 mean 5, while 5 and 6 give 400. One
    // line reading "5, 5" is not a decimal number and fails.
    for (auto const& value : lengths) {
        auto number = decimal(value);
        if (!number || (length && *length != *number))
            return Failure(400);
        length = number;
    }
    if (*length == 0)
        return BodyFraming {};
    return BodyFraming { BodyFraming::Kind::Length, *length };
}

bool wants_close(const HttpRequest& request)
{
    // "close" wins even when "keep-alive" is sent beside it. Without either, HTTP/1.1 stays open
    // and HTTP/1.0 closes.
    if (has_element(request, "Connection", "close"))
        return true;
    return request.minor_version == 0 && !has_element(request, "Connection", "keep-alive");
}

bool expects_continue(const HttpRequest& request)
{
    auto expect = request.header("Expect");
    return expect && same_letters(trim_blanks(*expect), "100-continue");
}

// Collects one line in `m_line` across calls and returns the bytes used and whether the line is
// complete. A complete line has lost its CRLF and stays in `m_line` until the caller clears it.
std::pair<size_t, bool> ChunkedDecoder::take_line(std::string_view bytes)
{
    auto feed = bytes.find('\n');
    size_t taken = feed == std::string_view::npos ? bytes.size() : feed + 1;
    m_line.append(bytes.substr(0, taken));
    // Trailer lines share one allowance, so each finished line leaves less for the next; a size
    // line has a fixed limit of its own.
    size_t limit = m_state == State::Trailer ? trailer_limit - m_trailer_bytes : chunk_size_line_limit;
    // Tested before looking at whether the line has ended, so a line that never ends is stopped as
    // well.
    if (m_line.size() > limit + crlf.size()) {
        m_state = State::Failed;
        return { taken, false };
    }
    if (feed == std::string_view::npos)
        return { taken, false };
    // Looks at the collected line, not at `bytes`, since the carriage return may have come in an
    // earlier call.
    if (m_line.size() < 2 || m_line[m_line.size() - 2] != '\r') {
        m_state = State::Failed;
        return { taken, false };
    }
    m_line.resize(m_line.size() - 2);
    return { taken, true };
}

void ChunkedDecoder::end_size_line()
{
    // Hexadecimal digits, then extensions after a ";" that are ignored.
    std::string_view line = m_line;
    // For "1A;name=x" the digits are "1A", a chunk of 26 bytes. After blanks only a ";" may
    // follow, so "5 x" fails.
    auto digits = line.substr(0, line.find_first_of("; \t"));
    auto rest = trim_blanks(line.substr(digits.size()));
    uint64_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // A number beyond 64 bits fails, and so does "0x10", where parsing stops at the "x".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
        || (!rest.empty() && rest.front() != ';')) {
        m_state = State::Failed;
        return;
    }
    m_left = size;
    // A chunk of size 0 is the last one: trailer lines follow it instead of data.
    m_state = size == 0 ? State::Trailer : State::Data;
}

// Takes input cut at any point and returns how much it used. "5\r\nhello\r\n0\r\n\r\n" is used as
// 3 + 5 + 2 + 3 + 2 = 15 bytes and ends in Done. Bytes after that stay unused, for the caller to
// treat as the next request.
size_t ChunkedDecoder::feed(std::string_view bytes, const std::function<void(std::string_view)>& data)
{
    size_t used = 0;
    while (used < bytes.size() && m_state != State::Done && m_state != State::Failed) {
        auto rest = bytes.substr(used);
        switch (m_state) {
        case State::Size: {
            auto [taken, complete] = take_line(rest);
            used += taken;
            if (complete) {
                end_size_line();
                m_line.clear();
            }
            break;
        }
        case State::Data: {
            // The minimum is taken in 64 bits before narrowing, so a huge chunk size is not cut
            // where `size_t` is smaller.
            size_t piece = static_cast<size_t>(std::min<uint64_t>(m_left, rest.size()));
            data(rest.substr(0, piece));
            used += piece;
            m_left -= piece;
            if (m_left == 0)
                m_state = State::DataEnd;
            break;
        }
        case State::DataEnd: {
            auto [taken, complete] = take_line(rest);
            used += taken;
            if (complete) {
                // Only a bare line end may follow the data; anything else means that the chunk was
                // longer than its stated size.
                m_state = m_line.empty() ? State::Size : State::Failed;
                m_line.clear();
            }
            break;
        }
        case State::Trailer: {
            auto [taken, complete] = take_line(rest);
            used += taken;
            if (complete) {
                // The line end counts too, so many short lines use up the allowance as well. The
                // lines themselves are dropped.
                m_trailer_bytes += m_line.size() + crlf.size();
                m_state = m_line.empty() ? State::Done : State::Trailer;
                m_line.clear();
            }
            break;
        }
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return used;
}

std::string_view status_reason(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // The number still goes out as given; only the phrase falls back.
    default:
        return "Unknown";
    }
}

// Builds the head alone; the body is not appended, whatever the method.
std::string answer_head(const HttpAnswer& answer, std::string_view method, AfterAnswer after)
{
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    head += status_reason(answer.status);
    head += crlf;
    auto line = [&](std::string_view name, std::string_view value) {
        head += name;
        head += ": ";
        head += value;
        head += crlf;
    };
    for (auto const& [name, value] : answer.headers)
        line(name, value);
    // A body goes out only with its type.
    bool has_body = !answer.content_type.empty();
    if (has_body)
        line("Content-Type", answer.content_type);
    // Written even when it is 0, so that a client on a kept-alive connection knows where the
    // answer ends. Content without a type counts as 0. For HEAD it is the length of the body held
    // in `answer`.
    line("Content-Length", std::to_string(has_body ? answer.body.size() : 0));
    if (method == "HEAD")
        line("Accept-Ranges", "none");
    switch (after) {
    case AfterAnswer::Close:
        line("Connection", "close");
        break;
    case AfterAnswer::KeepAliveAnnounced:
        // HTTP/1.1 connections persist by default, so only this case names it; both keep-alive
        // cases then share the Keep-Alive line.
        line("Connection", "keep-alive");
        [[fallthrough]];
    case AfterAnswer::KeepAlive:
        line("Keep-Alive",
            "timeout=" + std::to_string(keep_alive_wait.count()) + ", max=" + std::to_string(keep_alive_requests));
        break;
    }
    head += crlf;
    return head;
}

} // namespace kelpa
