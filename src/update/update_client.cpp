/*
 * Performs the updater's HTTP GET through libcurl, passing the head and then the body to the
 * caller's handlers and turning failures into a kind and a sentence. Each request gets a fresh
 * handle and its own Exchange, which the header and body callbacks fill in as data arrives. A
 * callback stops a transfer by returning fewer bytes than it was given, after leaving the reason
 * in the Exchange. update_http_get therefore reads the Exchange before it looks at libcurl's
 * result code. It follows at most one redirect, and only to a permitted address, with a single
 * deadline over both requests.
 */
#include "update/update_internal.h"

#include "base/sync.h"
#include "base/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace kelpa {

namespace {

void init_curl_once()
{
    // curl_global_init is not thread-safe; commands run on many threads.
    static std::once_flag once;
    // A thread that arrives during the first call waits here, so none goes on to create a handle
    // before the set-up has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Other 3xx codes, such as 300 and 304, are not followed but handed to the handlers as ordinary
// answers.
bool is_redirect_status(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Line ends are removed at the back only. A bare "\r\n" becomes empty, which is how on_header
// recognises the end of a head.
std::string_view trim_line(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Nineteen digits always fit in 64 bits, as 9999999999999999999 is below 18446744073709551615.
// Longer text counts as no number, even if leading zeros make it long.
std::optional<uint64_t> parse_decimal(std::string_view text)
{
    if (text.size() > 19 || text.starts_with('+'))
        return std::nullopt;
    return parse_whole_number(text, std::numeric_limits<uint64_t>::max());
}

// `location` resolved against `base` as a browser would; none when it is not a
// usable address.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location)
{
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

// One request of a redirect chain, as libcurl's callbacks see it.
struct Exchange {
    // Borrowed from the caller of update_http_get and shared by both requests of a chain.
    HttpHandlers* handlers { nullptr };
    // The address being requested, and the base for a relative Location.
    std::string url;
    // Zero until a status line has been read, and also when its code is not a number.
    long status { 0 };
    std::optional<uint64_t> content_length;
    std::optional<std::string> location;
    // Set just before the handlers get the head. From then on header lines are ignored, and a
    // failed transfer is reported as a broken body rather than a failed request.
    bool head_delivered { false };
    // This and the refusal tell update_http_get why a callback stopped the transfer. At most one
    // of them is set, since either ends it.
    std::optional<std::string> redirect_to;
    std::optional<std::string> refusal;

    // Answers false to end the transfer.
    bool end_of_head()
    {
        // Interim answers (100 Continue) are followed by the real one.
        if (status >= 100 && status < 200) {
            // Clears what the interim head left behind, so its fields can't be taken for those of
            // the final answer.
            status = 0;
            content_length.reset();
            location.reset();
            return true;
        }
        if (is_redirect_status(status) && location) {
            // A redirect without a usable target is an answer like any other.
            if (auto next = resolve_location(url, *location)) {
                // Stopping here leaves the redirect's own body unread, and the handlers never
                // learn of this answer.
                redirect_to = std::move(next);
                return false;
            }
        }
        head_delivered = true;
        if (auto result = handlers->head(HttpHead { status, content_length }); !result.ok()) {
            refusal = std::move(result).error();
            return false;
        }
        return true;
    }
};

size_t on_header(char* buffer, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    // libcurl passes one complete header line per call, without a terminating zero, so the length
    // has to be carried along.
    size_t length = size * count;
    // Trailing header fields after a chunked body carry nothing for us.
    if (exchange.head_delivered)
        return length;
    std::string_view line = trim_line(std::string_view(buffer, length));
    // Returning 0 for a line that has bytes makes libcurl abort with a write error.
    if (line.empty())
        return exchange.end_of_head() ? length : 0;
    if (line.starts_with("HTTP/")) {
        // A status line starts a new head, so anything gathered from an earlier one is dropped.
        exchange.status = 0;
        exchange.content_length.reset();
        exchange.location.reset();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            // In "HTTP/1.1 200 OK" the space is at index 8 and the three characters from 9 are
            // "200". "HTTP/2 200" works the same way because the search does not depend on the
            // version's length.
            auto code = parse_decimal(line.substr(space + 1, 3));
            exchange.status = code ? static_cast<long>(*code) : 0;
        }
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_line(line.substr(colon + 1));
    // A repeated field replaces the earlier value. A length that can't be parsed is treated as not
    // given.
    if (equals_ignore_ascii_case(name, "content-length"))
        exchange.content_length = parse_decimal(value);
    else if (equals_ignore_ascii_case(name, "location"))
        exchange.location = std::string(value);
    return length;
}

size_t on_body(char* buffer, size_t size, size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
    // An empty piece is not passed on. The 0 returned equals the length here, so libcurl takes it
    // as success.
    if (length == 0)
        return 0;
    // The handler's own error is kept for the caller, since libcurl would report just a write
    // error.
    if (auto result = exchange.handlers->data(std::string_view(buffer, length)); !result.ok()) {
        exchange.refusal = std::move(result).error();
        return 0;
    }
    return length;
}

// libcurl reads the proxy of plain http addresses only from "http_proxy" in
// lower case, since a web server sets "HTTP_PROXY" from a request's Proxy
// header for its CGI programs. The updater honours the upper-case name as
// well, except while it runs as such a program; "no_proxy" still applies.
std::optional<std::string> upper_case_http_proxy(std::string_view url)
{
    // Only the presence of http_proxy is tested, so one that is set but empty still keeps
    // HTTP_PROXY from being used. REQUEST_METHOD is the sign of a CGI program.
    if (!url.starts_with("http://") || std::getenv("http_proxy") || std::getenv("REQUEST_METHOD"))
        return std::nullopt;
    const char* proxy = std::getenv("HTTP_PROXY");
    if (!proxy || !*proxy)
        return std::nullopt;
    return std::string(proxy);
}

bool configure(CURL* curl, Exchange& exchange, long timeout_ms)
{
    bool ok = true;
    // After the first option that fails, the rest are skipped and configure answers false, so no
    // request runs with half its settings. curl_easy_setopt is variadic and converts nothing,
    // which is why numbers are passed as long.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK; };
    set(CURLOPT_URL, exchange.url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    // Redirects are judged here, one at a time, against the allow-list.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    // Time-outs by signal are not safe with many threads.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The bytes as the server sent them: the digest is taken over these.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // A proxy's answer to CONNECT is not the server's head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl copies string options, so the proxy text may go out of scope after this.
    if (auto proxy = upper_case_http_proxy(exchange.url))
        set(CURLOPT_PROXY, proxy->c_str());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    return ok;
}

// "host" or "host:port" of an address, as the user would recognise it.
std::string authority_of(const std::string& url)
{
    auto parsed = parse_update_url(url);
    if (!parsed.ok())
        return url;
    return parsed->port ? parsed->host + ":" + std::to_string(*parsed->port) : parsed->host;
}

constexpr std::string_view send_timeout = "服务器没有在时限内回应";

// Why nothing usable arrived from `url`, in the user's words.
HttpFailure send_failure(CURLcode code, const std::string& url)
{
    std::string detail;
    // Used only while no head has been delivered; failures after that get the body messages in
    // update_http_get.
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        detail = "找不到服务器 " + authority_of(url);
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        detail = "找不到代理服务器";
        break;
    case CURLE_COULDNT_CONNECT:
        detail = "连接不上服务器 " + authority_of(url);
        break;
    case CURLE_OPERATION_TIMEDOUT:
        detail = send_timeout;
        break;
    // A certificate that fails its check is told apart from a secure connection that could not be
    // set up for other reasons.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        detail = "服务器的证书未通过验证";
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
        detail = "无法与服务器建立安全连接";
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
        detail = "服务器没有正常回应";
        break;
    default:
        // Nothing more specific to say: the library's own words help whoever
        // looks into it.
        detail = std::string("网络错误（") + curl_easy_strerror(code) + "）";
        break;
    }
    return HttpFailure { HttpFailure::Kind::Send, std::move(detail) };
}

} // namespace

Result<void, HttpFailure> update_http_get(const UpdateConfig& config, const std::string& url, HttpHandlers& handlers)
{
    using Outcome = Result<void, HttpFailure>;
    init_curl_once();
    // Fixed once, outside the loop, so a redirect does not restart the clock. With a limit of 120
    // seconds and a first request that took 50, the second gets about 70000 ms.
    auto deadline = Clock::now() + config.timeout;
    std::string current = url;
    for (int requested = 1;; ++requested) {
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // This must come before the request, because libcurl reads a time-out of 0 as no limit at
        // all. Less than one millisecond left is rounded down to 0 and ends here too.
        if (remaining <= 0)
            return Outcome::failure(HttpFailure { HttpFailure::Kind::Send, std::string(send_timeout) });

        // A new handle and a new Exchange on each pass keep options, status and fields of the
        // first request out of the second.
        std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
        Exchange exchange;
        exchange.handlers = &handlers;
        exchange.url = current;
        if (!curl || !configure(curl.get(), exchange, static_cast<long>(remaining)))
            return Outcome::failure(HttpFailure { HttpFailure::Kind::Build, std::string(http_builder_error) });
        // Blocks until the transfer ends. The callbacks, and through them the handlers, run on
        // this same thread.
        CURLcode code = curl_easy_perform(curl.get());

        // Refusals and redirects both show up as a write error in the code, so they have to be
        // handled before it is examined.
        if (exchange.refusal)
            return Outcome::failure(HttpFailure { HttpFailure::Kind::Refused, std::move(*exchange.refusal) });
        if (exchange.redirect_to) {
            // Only the first redirect may be followed, and only within the allow-list.
            if (requested == 1) {
                // On the second pass this is skipped, so another redirect is refused even if its
                // target is permitted.
                auto next = parse_update_url(*exchange.redirect_to);
                if (next.ok() && is_allowed_update_url(config, *next)) {
                    // Requests the parser's normalised text, the same form that was just tested,
                    // rather than the raw Location.
                    current = next->text;
                    continue;
                }
            }
            return Outcome::failure(HttpFailure { HttpFailure::Kind::Send, std::string(refused_redirect_message) });
        }
        if (code != CURLE_OK) {
            // By now the handlers may already have received part of the body, so the caller can't
            // treat what it collected as complete.
            if (exchange.head_delivered) {
                auto why = code == CURLE_OPERATION_TIMEDOUT ? http_body_timeout : http_body_broken;
                return Outcome::failure(HttpFailure { HttpFailure::Kind::Body, std::string(why) });
            }
            return Outcome::failure(send_failure(code, current));
        }
        // Covers a transfer that libcurl counts as successful although no head was completed.
        // Success therefore means that the handlers have accepted a head.
        if (!exchange.head_delivered)
            return Outcome::failure(send_failure(CURLE_GOT_NOTHING, current));
        // Success says nothing about the status: a 404 also ends here unless the handlers refuse
        // its head.
        return {};
    }
}

// Takes in the whole 2xx class, so 204 and 206 pass as well as 200.
bool is_success_status(long status) { return status >= 200 && status < 300; }

// Words come from this table and not from the server, as on_header keeps just the number of a
// status line and HTTP/2 sends no phrase.
std::string http_status_text(long status)
{
    static constexpr std::pair<long, std::string_view> phrases[] = {
        { 100, "Continue" }, { 101, "Switching Protocols" }, { 102, "Processing" }, { 103, "Early Hints" },
        { 200, "OK" }, { 201, "Created" }, { 202, "Accepted" }, { 203, "Non Authoritative Information" },
        { 204, "No Content" }, { 205, "Reset Content" }, { 206, "Partial Content" }, { 207, "Multi-Status" },
        { 208, "Already Reported" }, { 226, "IM Used" },
        { 300, "Multiple Choices" }, { 301, "Moved Permanently" }, { 302, "Found" }, { 303, "See Other" },
        { 304, "Not Modified" }, { 305, "Use Proxy" }, { 307, "Temporary Redirect" }, { 308, "Permanent Redirect" },
        { 400, "Bad Request" }, { 401, "Unauthorized" }, { 402, "Payment Required" }, { 403, "Forbidden" },
        { 404, "Not Found" }, { 405, "Method Not Allowed" }, { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" }, { 408, "Request Timeout" }, { 409, "Conflict" }, { 410, "Gone" },
        { 411, "Length Required" }, { 412, "Precondition Failed" }, { 413, "Payload Too Large" },
        { 414, "URI Too Long" }, { 415, "Unsupported Media Type" }, { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" }, { 418, "I'm a teapot" }, { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" }, { 423, "Locked" }, { 424, "Failed Dependency" }, { 425, "Too Early" },
        { 426, "Upgrade Required" }, { 428, "Precondition Required" }, { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" }, { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" }, { 501, "Not Implemented" }, { 502, "Bad Gateway" },
        { 503, "Service Unavailable" }, { 504, "Gateway Timeout" }, { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" }, { 507, "Insufficient Storage" }, { 508, "Loop Detected" },
        { 510, "Not Extended" }, { 511, "Network Authentication Required" },
    };
    for (auto const& [code, phrase] : phrases) {
        if (code == status)
            return std::to_string(status) + " " + std::string(phrase);
    }
    // A code outside the table keeps its number: 599 gives "599 <unknown status code>", and so
    // does the 0 of an unreadable status line in its turn.
    return std::to_string(status) + " <unknown status code>";
}

} // namespace kelpa
