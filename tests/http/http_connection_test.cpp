// The server's bounds on connections: the cap, the deadlines for a request's
// head and body, and the size of a head.

#include "http_test_support.h"

#include <poll.h>

namespace kelpa {
namespace {

using namespace std::chrono_literals;
using testing::ApiFixture;
using testing::connect_loopback;
using testing::host_line;
using testing::http_test_dir;
using testing::options_request;

std::unique_ptr<ApiFixture> limited_api(ConnectionLimits limits)
{
    return std::make_unique<ApiFixture>(stand_in_engine_script().native(), std::nullopt, limits);
}

// Everything the server sent on `fd` once it closed the connection; none when
// the connection is still open after `wait`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait)
{
    std::string seen;
    auto deadline = Clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd fds { fd, POLLIN, 0 };
        if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return seen;
        seen.append(buffer, static_cast<size_t>(n));
    }
}

void send_all(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool wait_for_open_connections(const HttpApi& api, size_t count)
{
    for (int attempt = 0; attempt < 300 && api.open_connections() != count; ++attempt)
        std::this_thread::sleep_for(10ms);
    return api.open_connections() == count;
}

TEST(HttpConnections, AHeadSentSlowlyIsCutAtItsDeadline)
{
    ConnectionLimits limits;
    limits.head_deadline = 600ms;
    auto api = limited_api(limits);
    auto port = api->api->port();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    // One byte every 100 ms: the whole head would take about six seconds.
    auto head = options_request(port);
    auto started = Clock::now();
    std::optional<std::string> ended;
    for (char c : head) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || (ended = read_until_closed(fd, 100ms)))
            break;
    }
    auto took = Clock::now() - started;
    ::close(fd);
    ASSERT_TRUE(ended) << "the connection was still open after the whole head";
    EXPECT_EQ(*ended, "");
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(wait_for_open_connections(*api->api, 0));
    // A head sent at once is answered as ever.
    EXPECT_TRUE(testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"));
}

TEST(HttpConnections, AHeadOverItsSizeLimitEndsTheConnection)
{
    auto api = limited_api({});
    auto port = api->api->port();
    // Each header line is within its own limit (8 KiB); their sum is what counts.
    auto request_with_headers = [&](int lines) {
        std::string request = "GET /api/doc/get_options HTTP/1.1\r\n" + host_line(port);
        for (int i = 0; i < lines; ++i)
            request += "X-Padding-" + std::to_string(i) + ": " + std::string(7'000, 'p') + "\r\n";
        return request + "Connection: close\r\n\r\n";
    };
    EXPECT_TRUE(testing::raw_exchange(port, request_with_headers(8)).starts_with("HTTP/1.1 200 OK"));
    // Past 64 KiB the head is not read on: the server answers 400 and closes the connection.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    auto big = request_with_headers(10);
    ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    auto ended = read_until_closed(fd, 3s);
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *ended;
}

TEST(HttpConnections, ABodyThatStopsComingIsCutAtItsDeadline)
{
    ConnectionLimits limits;
    limits.body_deadline = 500ms;
    auto api = limited_api(limits);
    auto port = api->api->port();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "POST /api/doc/result HTTP/1.1\r\n" + host_line(port)
            + "Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"id\":");
    auto started = Clock::now();
    auto ended = read_until_closed(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(ended->starts_with("HTTP/1.1 400")) << *ended;
    EXPECT_NE(ended->find("Failed to buffer the request body: the connection ended before the body"), std::string::npos);
}

TEST(HttpConnections, AtTheCapTheConnectionWaitingLongestMakesRoom)
{
    ConnectionLimits limits;
    limits.connections = 4;
    auto api = limited_api(limits);
    auto port = api->api->port();
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connect_loopback(port));
        ASSERT_GE(idle.back(), 0);
        ASSERT_TRUE(wait_for_open_connections(*api->api, idle.size()));
    }
    // A fifth client is served; the first idle connection was closed for it.
    EXPECT_TRUE(testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(read_until_closed(idle[0], 2s));
    for (size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(read_until_closed(idle[i], 50ms)) << i;
    EXPECT_LE(api->api->open_connections(), 4u);
    for (int fd : idle)
        ::close(fd);
}

TEST(HttpConnections, WhenEveryConnectionIsInARequestANewOneIsRefused)
{
    ConnectionLimits limits;
    limits.connections = 2;
    auto api = limited_api(limits);
    auto port = api->api->port();
    // Two requests whose bodies are still coming: both connections are busy.
    std::string head = "POST /api/doc/result HTTP/1.1\r\n" + host_line(port)
        + "Content-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(connect_loopback(port));
        ASSERT_GE(busy.back(), 0);
        send_all(busy.back(), head + "{\"id\":");
    }
    ASSERT_TRUE(wait_for_open_connections(*api->api, 2));
    std::this_thread::sleep_for(200ms); // both heads read

    int refused = connect_loopback(port);
    ASSERT_GE(refused, 0);
    auto answer = read_until_closed(refused, 2s);
    ::close(refused);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nToo many connections to serve.")) << *answer;

    // The requests in progress finish; then new clients are served again.
    for (int fd : busy) {
        send_all(fd, "\"x\"}");
        auto finished = read_until_closed(fd, 5s);
        ::close(fd);
        ASSERT_TRUE(finished);
        EXPECT_NE(finished->find(R"({"code":902,"data":"任务不存在"})"), std::string::npos) << *finished;
    }
    ASSERT_TRUE(wait_for_open_connections(*api->api, 0));
    EXPECT_TRUE(testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"));
}

// The status codes of the answers in `answer`, in order.
std::vector<int> statuses_of(const std::string& answer)
{
    std::vector<int> statuses;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1))
        statuses.push_back(std::stoi(answer.substr(at + 9, 3)));
    return statuses;
}

TEST(HttpConnections, RequestsAreFramedAsHttpSays)
{
    auto api = limited_api({});
    auto port = api->api->port();
    std::string host = host_line(port);
    auto get = [&](std::string_view version, std::string_view extra) {
        return "GET /api/doc/get_options HTTP/" + std::string(version) + "\r\n" + host + std::string(extra) + "\r\n";
    };
    std::string result_head = "POST /api/doc/result HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    std::string not_found = R"({"code":902,"data":"任务不存在"})";
    struct Case {
        std::string label;
        std::string sent;
        std::vector<int> statuses;
        std::vector<std::string> seen;
    };
    std::vector<Case> cases = {
        { "two requests in one send", get("1.1", "") + get("1.1", "Connection: close\r\n"), { 200, 200 }, {} },
        { "a chunked body",
            result_head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\n{\"id\r\n6;x=1\r\n\":\"x\"}\r\n0\r\n\r\n",
            { 200 }, { not_found } },
        { "a chunked body that breaks its format",
            result_head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"id\"x\r\n", { 400 },
            { "Failed to buffer the request body: the chunked body is malformed", "Connection: close" } },
        { "two lengths that disagree", result_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", { 400 },
            { "Connection: close" } },
        { "a request line with a space too many", "GET /api/doc/get_options HTTP/1.1 x\r\n" + host + "\r\n", { 400 }, {} },
        { "a target over its limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", { 414 }, {} },
        { "HTTP/1.0 kept alive on request",
            get("1.0", "Connection: keep-alive\r\n") + get("1.0", ""), { 200, 200 },
            { "Connection: keep-alive\r\nKeep-Alive: timeout=5, max=5\r\n", "Connection: close\r\n" } },
        // A connection serves five requests, then closes.
        { "five requests on one connection",
            get("1.1", "") + get("1.1", "") + get("1.1", "") + get("1.1", "") + get("1.1", ""),
            { 200, 200, 200, 200, 200 }, { "Connection: close\r\n" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = testing::raw_exchange(port, c.sent);
        EXPECT_EQ(statuses_of(answer), c.statuses) << answer;
        for (auto const& text : c.seen)
            EXPECT_NE(answer.find(text), std::string::npos) << text << " in\n" << answer;
    }
}

TEST(HttpConnections, ABodyWaitsForTheContinueItExpects)
{
    auto api = limited_api({});
    auto port = api->api->port();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string body = R"({"id":"x"})";
    send_all(fd, "POST /api/doc/result HTTP/1.1\r\n" + host_line(port)
            + "Content-Type: application/json\r\nExpect: 100-continue\r\nConnection: close\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n");
    char buffer[256];
    pollfd fds { fd, POLLIN, 0 };
    ASSERT_EQ(::poll(&fds, 1, 3000), 1) << "no interim answer";
    auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd, body);
    auto answer = read_until_closed(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with(R"({"code":902,"data":"任务不存在"})")) << *answer;
}

TEST(HttpConnections, StoppingClosesIdleConnectionsAtOnce)
{
    auto api = limited_api({});
    int fd = connect_loopback(api->api->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for_open_connections(*api->api, 1));
    auto started = Clock::now();
    api.reset();
    // An idle connection is otherwise kept for the five-second keep-alive wait.
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(read_until_closed(fd, 1s));
    ::close(fd);
}

} // namespace
} // namespace kelpa
