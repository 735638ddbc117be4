// Reading a request with Beast's parser, and the server's own checks of its head.

#include "http/http_server.h"

#include "base/text.h"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kelpa {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::string_view crlf = "\r\n";
// How much body data one call of the parser hands over at most.
constexpr size_t body_piece = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "127.0.0.1", "localhost" or "[::1]", letters without case.
bool is_loopback_name(std::string_view name)
{
    auto lower = ascii_lowercase(name);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

// An Origin of a page served from this machine: http://<loopback name>, with
// or without a port.
bool is_local_origin(std::string_view origin)
{
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme))
        return false;
    auto authority = origin.substr(scheme.size());
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.substr(colon).find(']') == std::string_view::npos) {
        if (!is_digits(authority.substr(colon + 1)))
            return false;
        authority = authority.substr(0, colon);
    }
    return is_loopback_name(authority);
}

} // namespace

std::vector<std::string> RequestHead::header_values(std::string_view name) const
{
    std::vector<std::string> values;
    for (auto const& [key, value] : headers) {
        if (key.size() == name.size() && ascii_lowercase(key) == ascii_lowercase(name))
            values.push_back(value);
    }
    return values;
}

std::optional<std::string_view> RequestHead::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (key.size() == name.size() && ascii_lowercase(key) == ascii_lowercase(name))
            return std::string_view(value);
    }
    return std::nullopt;
}

HttpAnswer plain_answer(int status, std::string_view text)
{
    HttpAnswer answer;
    answer.status = status;
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = std::string(text);
    return answer;
}

HttpAnswer bare_answer(int status, std::vector<std::pair<std::string, std::string>> headers)
{
    HttpAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    return answer;
}

std::optional<HttpAnswer> check_request_head(RequestHead& head, uint16_t port)
{
    auto refuse = [](int status) { return bare_answer(status); };
    if (head.minor_version != 0 && head.minor_version != 1)
        return refuse(505);

    // A body whose end could not be told: a transfer coding other than chunked
    // alone, or any transfer coding in HTTP/1.0.
    auto codings = head.header_values("Transfer-Encoding");
    if (!codings.empty()
        && (head.minor_version == 0 || codings.size() != 1 || ascii_lowercase(trim_blanks(codings[0])) != "chunked"))
        return refuse(400);

    if (head.target.size() > request_target_limit)
        return refuse(414);
    auto hosts = head.header_values("Host");
    if (hosts.size() > 1 || (hosts.empty() && head.minor_version == 1))
        return refuse(400);

    // The absolute form names the server itself; its authority stands in for the Host.
    std::string authority = hosts.empty() ? std::string() : std::string(trim_blanks(hosts[0]));
    if (!head.target.starts_with('/')) {
        constexpr std::string_view scheme = "http://";
        if (head.target.size() < scheme.size() || ascii_lowercase(head.target.substr(0, scheme.size())) != scheme)
            return refuse(400);
        auto rest = std::string_view(head.target).substr(scheme.size());
        auto path_start = rest.find_first_of("/?");
        authority = std::string(rest.substr(0, path_start));
        std::string path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
        if (path.starts_with('?'))
            path.insert(0, "/");
        head.target = std::move(path);
    }
    head.path = head.target.substr(0, head.target.find('?'));

    // Only programs of this machine, and pages served from it, are answered:
    // the Host must name this server by a loopback name and its port, so that a
    // page reaching the port under a name of its own (DNS rebinding) is not
    // served, and a page elsewhere (or a sandboxed one, Origin "null") is not either.
    auto suffix = ":" + std::to_string(port);
    bool named_here = authority.ends_with(suffix) && is_loopback_name(std::string_view(authority).substr(0, authority.size() - suffix.size()));
    if (!named_here)
        return plain_answer(403, fmt::format("Forbidden: the Host header must be 127.0.0.1:{0}, localhost:{0} or [::1]:{0}", port));
    auto origins = head.header_values("Origin");
    if (!origins.empty()) {
        if (origins.size() != 1 || !is_local_origin(origins[0]))
            return plain_answer(403, "Forbidden: only web pages served from this machine (http://127.0.0.1, "
                                     "http://localhost or http://[::1]) may use this server");
        head.origin = origins[0];
    }
    return std::nullopt;
}

struct RequestReader::Parser {
    bhttp::request_parser<bhttp::buffer_body> beast;
    std::array<char, body_piece> piece {};
};

RequestReader::RequestReader(size_t head_bytes)
    : m_parser(std::make_unique<Parser>())
    , m_head_bytes(head_bytes)
{
    m_parser->beast.header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_bytes, std::numeric_limits<std::uint32_t>::max())));
    // The routes set their own limits, before the body and as it arrives. (No
    // limit at all, boost::none, would refuse every declared length.)
    m_parser->beast.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::~RequestReader() = default;

size_t RequestReader::read_head(std::string_view bytes)
{
    if (m_state != State::Head)
        return 0;
    size_t used = 0;
    // Empty lines before a request line are skipped (RFC 9112, 2.2); they
    // count towards the head's size.
    if (!m_parser->beast.got_some()) {
        while (bytes.substr(used).starts_with(crlf))
            used += crlf.size();
        m_seen += used;
        if (m_seen > m_head_bytes) {
            m_state = State::Failed;
            m_failure = 431;
            return used;
        }
        if (bytes.substr(used).empty() || bytes.substr(used) == "\r")
            return used;
    }
    // The HTTP/2 connection preface: nobody reads an HTTP/1 answer to it.
    constexpr std::string_view preface = "PRI * HTTP/2.0\r\n";
    if (m_beast_used == 0) {
        auto rest = bytes.substr(used);
        if (rest.starts_with(preface)) {
            m_state = State::Failed;
            m_failure = 0;
            return used;
        }
        if (preface.starts_with(rest))
            return used;
    }
    // Beast takes nothing of a head until its request line is whole.
    bool in_request_line = m_beast_used == 0;
    boost::beast::error_code ec;
    size_t parsed = m_parser->beast.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += parsed;
    m_seen += parsed;
    m_beast_used += parsed;
    if (ec == bhttp::error::need_more) {
        if (m_seen + (bytes.size() - used) > m_head_bytes) {
            m_state = State::Failed;
            m_failure = 431;
        }
        return used;
    }
    if (ec) {
        m_state = State::Failed;
        // A request line that alone passes the limit of a whole head has a target too long.
        bool long_line = ec == bhttp::error::header_limit && in_request_line && parsed == 0
            && bytes.substr(used, request_target_limit).find(crlf) == std::string_view::npos;
        m_failure = ec == bhttp::error::header_limit ? (long_line ? 414 : 431) : 400;
        return used;
    }
    if (m_seen > m_head_bytes) {
        m_state = State::Failed;
        m_failure = 431;
        return used;
    }
    take_head();
    return used;
}

void RequestReader::take_head()
{
    auto const& beast = m_parser->beast;
    auto const& message = beast.get();
    m_head.method = std::string(message.method_string());
    m_head.target = std::string(message.target());
    m_head.path = m_head.target.substr(0, m_head.target.find('?'));
    // HTTP/1.x gives x; any other version -1.
    m_head.minor_version = message.version() / 10 == 1 ? static_cast<int>(message.version() % 10) : -1;
    for (auto const& field : message)
        m_head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    m_head.chunked = beast.chunked();
    if (auto length = beast.content_length())
        m_head.content_length = *length;
    m_head.keep_alive = beast.keep_alive();
    m_state = beast.is_done() ? State::Done : State::Body;
    m_parser->beast.eager(true);
}

size_t RequestReader::read_body(std::string_view bytes, const std::function<bool(std::string_view)>& data)
{
    size_t used = 0;
    auto& beast = m_parser->beast;
    while (m_state == State::Body && used < bytes.size()) {
        auto& body = beast.get().body();
        body.data = m_parser->piece.data();
        body.size = m_parser->piece.size();
        boost::beast::error_code ec;
        size_t taken = beast.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += taken;
        size_t produced = m_parser->piece.size() - body.size;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
            m_state = State::Failed;
            m_failure = 400;
            return used;
        }
        if (beast.is_done())
            m_state = State::Done;
        if (produced > 0 && !data(std::string_view(m_parser->piece.data(), produced)))
            return used;
        if (ec == bhttp::error::need_more || (taken == 0 && produced == 0))
            break;
    }
    return used;
}

} // namespace kelpa
