// The server's bounds on connections: deadlines for a whole head, body and
// answer, the cap and whom it evicts, the cap's share of the descriptors, and
// how requests are framed and decided before their bodies.

#include "http_test_support.h"

#include <poll.h>
#include <sys/resource.h>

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

// What the server sent on `fd` within `wait`, the connection left open.
std::string read_for(int fd, std::chrono::milliseconds wait)
{
    std::string seen;
    auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        pollfd fds { fd, POLLIN, 0 };
        if (::poll(&fds, 1, 20) <= 0)
            continue;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
}

void send_all(int fd, const std::string& bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool wait_for_open_connections(const HttpApi& api, size_t count, std::chrono::milliseconds wait = 3s)
{
    auto deadline = Clock::now() + wait;
    while (api.open_connections() != count && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return api.open_connections() == count;
}

std::string result_head(uint16_t port, size_t length, std::string_view extra = "")
{
    return "POST /api/doc/result HTTP/1.1\r\n" + host_line(port) + "Content-Type: application/json\r\nContent-Length: "
        + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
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
    auto request_with_headers = [&](int lines) {
        std::string request = "GET /api/doc/get_options HTTP/1.1\r\n" + host_line(port);
        for (int i = 0; i < lines; ++i)
            request += "X-Padding-" + std::to_string(i) + ": " + std::string(7'000, 'p') + "\r\n";
        return request + "Connection: close\r\n\r\n";
    };
    EXPECT_TRUE(testing::raw_exchange(port, request_with_headers(8)).starts_with("HTTP/1.1 200 OK"));
    // Past 64 KiB the head is not read on.
    auto answer = testing::raw_exchange(port, request_with_headers(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
}

TEST(HttpConnections, ABodyBelowTheLeastRateIsCut)
{
    ConnectionLimits limits;
    limits.grace = 500ms;
    limits.min_rate = 1000;
    auto api = limited_api(limits);
    auto port = api->api->port();
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_all(fd, result_head(port, 5000) + "{\"id\":");
    // A byte every 100 ms keeps the connection busy but far below 1000 bytes a second.
    auto started = Clock::now();
    std::optional<std::string> ended;
    for (int i = 0; i < 50 && !ended; ++i) {
        ::send(fd, " ", 1, MSG_NOSIGNAL);
        ended = read_until_closed(fd, 100ms);
    }
    ::close(fd);
    ASSERT_TRUE(ended) << "the body was still being read after five seconds";
    // Nobody is told: a peer that slow is not waited on for an answer either.
    EXPECT_EQ(*ended, "");
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(HttpConnections, AnAnswerReadBelowTheLeastRateIsCut)
{
    ConnectionLimits limits;
    limits.grace = 500ms;
    limits.min_rate = 1'000'000;
    auto api = limited_api(limits);
    auto port = api->api->port();
    // An answer much larger than what the sockets hold, registered for download.
    auto file = api->temp.path() / "large.bin";
    ASSERT_TRUE(write_file(file, std::string(32 << 20, 'x')).ok());
    auto key = register_download(path_text(file), "large.bin");

    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    send_all(fd, "GET /api/doc/download/" + key + " HTTP/1.1\r\n" + host_line(port) + "\r\n");
    ASSERT_TRUE(wait_for_open_connections(*api->api, 1));
    // Read nothing: the answer stalls, and its deadline (0.5 s plus 32 MiB at 1 MB/s) ends it.
    EXPECT_TRUE(wait_for_open_connections(*api->api, 0, 60s));
    ::close(fd);
}

TEST(HttpConnections, AtTheCapThePeerFurthestBehindMakesRoom)
{
    ConnectionLimits limits;
    limits.connections = 4;
    auto api = limited_api(limits);
    auto port = api->api->port();
    ASSERT_EQ(api->api->connection_cap(), 4u);
    // Four clients that stop in the middle of their bodies, one after another.
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(connect_loopback(port));
        ASSERT_GE(slow.back(), 0);
        send_all(slow.back(), result_head(port, 100) + "{");
        ASSERT_TRUE(wait_for_open_connections(*api->api, slow.size()));
        std::this_thread::sleep_for(50ms);
    }
    // A fifth client is served; the first slow one, furthest behind, was closed for it.
    EXPECT_TRUE(testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(read_until_closed(slow[0], 2s));
    for (size_t i = 1; i < slow.size(); ++i)
        EXPECT_FALSE(read_until_closed(slow[i], 50ms)) << i;
    EXPECT_LE(api->api->open_connections(), 4u);
    for (int fd : slow)
        ::close(fd);
}

TEST(HttpConnections, WhenEveryConnectionIsServedANewOneIsRefused)
{
    ConnectionLimits limits;
    limits.connections = 2;
    auto api = limited_api(limits);
    auto port = api->api->port();
    // Two images whose recognition takes a while: both connections wait on the server, not on their peers.
    api->behave({ { "sleep", { { "layout.auto", 1.0 } } } });
    std::string body = R"({"base64":"SGk="})";
    std::string request = "POST /api/ocr HTTP/1.1\r\n" + host_line(port)
        + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        busy.push_back(connect_loopback(port));
        ASSERT_GE(busy.back(), 0);
        send_all(busy.back(), request);
    }
    ASSERT_TRUE(wait_for_open_connections(*api->api, 2));
    std::this_thread::sleep_for(200ms);

    int refused = connect_loopback(port);
    ASSERT_GE(refused, 0);
    auto answer = read_until_closed(refused, 2s);
    ::close(refused);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *answer;
    EXPECT_TRUE(answer->ends_with("\r\n\r\nToo many connections to serve.")) << *answer;

    // The requests in progress are answered; then new clients are served again.
    for (int fd : busy) {
        auto finished = read_until_closed(fd, 10s);
        ::close(fd);
        ASSERT_TRUE(finished);
        EXPECT_NE(finished->find(R"({"code":100,"data":[)"), std::string::npos) << *finished;
    }
    ASSERT_TRUE(wait_for_open_connections(*api->api, 0));
    EXPECT_TRUE(testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"));
}

TEST(HttpConnections, TheCapLeavesDescriptorsForTheRestOfTheProgram)
{
    auto api = limited_api({});
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    size_t uncapped = api->api->connection_cap();
    // A soft limit of 200 descriptors leaves room for fewer connections than that,
    // each of which may hold a socket and a file.
    rlimit lower { 200, saved.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    size_t capped = api->api->connection_cap();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(capped, 100u);
    EXPECT_GE(capped, 1u);
    EXPECT_LE(capped, uncapped);
}

// The status codes of the answers in `answer`, in order.
std::vector<int> statuses_of(const std::string& answer)
{
    std::vector<int> statuses;
    for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1))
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
    std::string post_head = "POST /api/doc/result HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
    std::string not_found = R"({"code":902,"data":"任务不存在"})";
    std::string many;
    for (int i = 0; i < 12; ++i)
        many += get("1.1", i == 11 ? "Connection: close\r\n" : "");
    struct Case {
        std::string label;
        std::string sent;
        std::vector<int> statuses;
        std::vector<std::string> seen;
    };
    std::vector<Case> cases = {
        { "two requests in one send", get("1.1", "") + get("1.1", "Connection: close\r\n"), { 200, 200 }, {} },
        { "empty lines before a request", "\r\n\r\n" + get("1.1", "Connection: close\r\n"), { 200 }, {} },
        { "an absolute-form target",
            "GET http://127.0.0.1:" + std::to_string(port) + "/api/doc/get_options HTTP/1.1\r\n" + host
                + "Connection: close\r\n\r\n",
            { 200 }, {} },
        { "a chunked body",
            post_head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\n{\"id\r\n6;x=1\r\n\":\"x\"}\r\n0\r\n\r\n",
            { 200 }, { not_found } },
        { "a chunked body that breaks its format", post_head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"id\"x\r\n0\r\n\r\n",
            { 400 }, { "Failed to buffer the request body: the body is malformed", "Connection: close" } },
        { "two lengths that disagree", post_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", { 400 }, {} },
        { "HTTP/1.1 without a Host", "GET /api/doc/get_options HTTP/1.1\r\n\r\n", { 400 }, {} },
        { "a request line with a space too many", "GET /api/doc/get_options HTTP/1.1 x\r\n" + host + "\r\n", { 400 }, {} },
        { "a target over its limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", { 414 }, {} },
        { "HTTP/1.0 kept alive on request", get("1.0", "Connection: keep-alive\r\n") + get("1.0", ""), { 200, 200 },
            { "Connection: keep-alive\r\n" } },
        { "a dozen requests on one connection", many, std::vector<int>(12, 200), {} },
        // Nobody who opens with the HTTP/2 preface reads an HTTP/1 answer.
        { "the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {}, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = testing::raw_exchange(port, c.sent);
        EXPECT_EQ(statuses_of(answer), c.statuses) << answer;
        for (auto const& text : c.seen)
            EXPECT_NE(answer.find(text), std::string::npos) << text << " in\n" << answer;
    }
    // Every answer carries its date.
    auto answer = testing::raw_exchange(port, options_request(port));
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
    EXPECT_NE(answer.find(" GMT\r\n"), std::string::npos) << answer;
}

TEST(HttpConnections, ARequestIsDecidedBeforeItsBody)
{
    auto api = limited_api({});
    auto port = api->api->port();
    auto port_text = std::to_string(port);
    // Each head announces a body and waits for "100 Continue": a refused one gets
    // its answer instead, a taken one the interim answer, then its answer.
    auto head = [&](std::string target, std::string headers, size_t length) {
        return "POST " + target + " HTTP/1.1\r\n" + headers + "Content-Type: application/json\r\nExpect: 100-continue\r\n"
            + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    std::string host = host_line(port);
    struct Case {
        std::string label;
        std::string head;
        std::string first_line;
    };
    const Case cases[] = {
        { "another Host", head("/api/doc/result", "Host: rebound.example:" + port_text + "\r\n", 10), "HTTP/1.1 403 Forbidden" },
        { "a foreign page", head("/api/doc/result", host + "Origin: https://pages.example\r\n", 10), "HTTP/1.1 403 Forbidden" },
        { "no such route", head("/api/nothing", host, 10), "HTTP/1.1 404 Not Found" },
        { "too long", head("/api/doc/result", host, api_body_limit + 1), "HTTP/1.1 413 Payload Too Large" },
        { "not JSON", "POST /api/doc/result HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
            "HTTP/1.1 415 Unsupported Media Type" },
        { "a document too large",
            "POST /api/doc/upload HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\n"
                + "Content-Length: " + std::to_string(upload_body_limit + 1) + "\r\n\r\n",
            "HTTP/1.1 200 OK" },
        { "taken", head("/api/doc/result", host, 10), "HTTP/1.1 100 Continue" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        send_all(fd, c.head);
        auto first = read_for(fd, 300ms);
        EXPECT_TRUE(first.starts_with(c.first_line + "\r\n")) << first;
        if (c.label == "a document too large") {
            EXPECT_TRUE(first.ends_with(R"({"code":902,"data":"读取文件失败：length limit exceeded"})")) << first;
        }
        if (c.label == "taken") {
            send_all(fd, R"({"id":"x"})");
            auto answer = read_for(fd, 1s);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
            EXPECT_TRUE(answer.ends_with(R"({"code":902,"data":"任务不存在"})")) << answer;
        } else {
            // The connection closes after a refusal whose body never came.
            EXPECT_TRUE(read_until_closed(fd, 3s)) << c.label;
        }
        ::close(fd);
    }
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
