// The server itself: binding, what it answers before a handler runs, and the
// wire form of its JSON answers.

#include "http_test_support.h"

#include "base/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelpa {
namespace {

using testing::ApiFixture;
using testing::raw_exchange;

// Exercises a running server from outside, over loopback, and looks at its answers, its log and
// its listening socket. Each test builds its own fixture, so jobs and ports are not shared between
// tests. Ordinary requests go through an HTTP client; where exact header bytes matter, such as a
// missing Host or a preflight, the request is written by hand and sent raw. The socket checks rely
// on the server living in this same process, because they find its listener among the process's
// own descriptors.
TEST(HttpServer, RefusalsBeforeAHandler)
{
    ApiFixture api;
    auto client = api.client();
    struct Case {
        std::string method;
        std::string path;
        std::string content_type; // "-": no body and no type
        std::string body;
        int status;
        std::string body_start;
    };
    // Each refusal shows which check comes first. A wrong type on upload gives 400 for the missing
    // boundary, not 415 as on the JSON routes. The nesting limit is tested on both sides: 513
    // brackets fail in the parser at column 513, while 512 parse and then fail with 422 because
    // the value has the wrong type.
    std::vector<Case> cases = {
        { "GET", "/api/ocr", "-", "", 405, "" },
        { "POST", "/api/ocr/get_options", "application/json", "{}", 405, "" },
        { "POST", "/api/doc/get_options", "application/json", "{}", 405, "" },
        { "GET", "/api/ocr/", "-", "", 404, "" },
        { "GET", "/api/doc/clear", "-", "", 404, "" },
        { "GET", "/nothing", "-", "", 404, "" },
        { "POST", "/api/ocr", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`" },
        { "POST", "/api/doc/result", "application/x-www-form-urlencoded", "id=1", 415, "Expected request" },
        { "POST", "/api/doc/result", "application/json", "{", 400, "Failed to parse the request body as JSON: " },
        { "POST", "/api/ocr", "application/json", R"({"base64":null})", 422,
            "Failed to deserialize the JSON body into the target type: base64: invalid type: null" },
        { "POST", "/api/doc/upload", "multipart/form-data", "x", 400,
            "Invalid `boundary` for `multipart/form-data` request" },
        { "POST", "/api/doc/upload", "application/json", "{}", 400, "Invalid `boundary`" },
        { "GET", "/api/doc/download/%FF%FE", "-", "", 400, "Invalid URL: Invalid UTF-8 in `key`" },
        // Nesting past the reader's limit is malformed JSON, however deep it goes.
        { "POST", "/api/doc/result", "application/json", std::string(513, '[') + std::string(513, ']'), 400,
            "Failed to parse the request body as JSON: nesting deeper than 512 levels at line 1, column 513" },
        { "POST", "/api/ocr", "application/json", std::string(1'000'000, '[') + std::string(1'000'000, ']'), 400,
            "Failed to parse the request body as JSON: nesting deeper than 512 levels" },
        { "POST", "/api/ocr", "application/json", std::string(512, '[') + std::string(512, ']'), 422,
            "Failed to deserialize the JSON body into the target type: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // A GET never looks at the content type or body of its case, so "-" is not sent anywhere.
        httplib::Result result = c.method == "GET" ? client.Get(c.path.c_str())
                                                   : client.Post(c.path.c_str(), c.body, c.content_type.c_str());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        // An empty body_start demands an empty body; it does not mean that the body goes
        // unchecked.
        if (c.body_start.empty()) {
            EXPECT_EQ(result->body, "");
        } else {
            EXPECT_TRUE(result->body.starts_with(c.body_start)) << result->body;
            EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        }
    }
    // Without any Content-Type header at all.
    auto bare = raw_exchange(api.api->port(),
        "POST /api/ocr HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(api.api->port())
            + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    // A missing type is refused just like a wrong one, though the body {} is valid JSON.
    EXPECT_TRUE(bare.starts_with("HTTP/1.1 415")) << bare;
    EXPECT_NE(bare.find("Expected request with `Content-Type: application/json`"), std::string::npos);
}

// The status line and body of a request sent as it is, with `headers` (each
// ending in CRLF) and a body when one is given.
std::pair<std::string, std::string> exchange(uint16_t port, const std::string& method, const std::string& path,
    const std::string& headers, const std::string& body = {})
{
    // No Host is added here: the caller supplies it in `headers`, which lets a case leave it out
    // or send it twice. Connection: close makes the server end the connection after this one
    // answer.
    std::string request = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
    if (!body.empty())
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto answer = raw_exchange(port, request + "\r\n" + body);
    auto line_end = answer.find("\r\n");
    // An answer without a blank line gives an empty body. The test for npos is needed because npos
    // + 4 wraps around to 3, and substr would then return the text from its fourth character on.
    auto head_end = answer.find("\r\n\r\n");
    return { answer.substr(0, line_end), head_end == std::string::npos ? "" : answer.substr(head_end + 4) };
}

TEST(HttpServer, OnlyProgramsAndPagesOfThisMachineAreAnswered)
{
    ApiFixture api;
    auto port = std::to_string(api.api->port());
    // A neighbouring port, except that 65535 has no successor and falls back to 1.
    auto other_port = std::to_string(api.api->port() == 65535 ? 1 : api.api->port() + 1);
    std::string host_refusal = "Forbidden: the Host header must be 127.0.0.1:" + port + ", localhost:" + port
        + " or [::1]:" + port;
    std::string origin_refusal = "Forbidden: only web pages served from this machine (http://127.0.0.1, "
                                 "http://localhost or http://[::1]) may use this server";
    // A missing or doubled Host is a malformed request and gets 400 with an empty body; a single
    // Host with the wrong name or port gets 403 and the text that names the accepted ones.
    struct Case {
        std::string headers;
        int status;
        std::string body; // for refusals
    } cases[] = {
        { "Host: 127.0.0.1:" + port + "\r\n", 200, "" },
        { "Host: localhost:" + port + "\r\n", 200, "" },
        { "Host: LocalHost:" + port + "\r\n", 200, "" },
        { "Host: [::1]:" + port + "\r\n", 200, "" },
        { "", 400, "" },
        { "Host: 127.0.0.1\r\n", 403, host_refusal },
        { "Host: localhost:" + other_port + "\r\n", 403, host_refusal },
        { "Host: rebound.example:" + port + "\r\n", 403, host_refusal },
        { "Host: rebound.127.0.0.1:" + port + "\r\n", 403, host_refusal },
        { "Host: 127.0.0.1:" + port + ".rebound.example\r\n", 403, host_refusal },
        { "Host: 127.0.0.1:" + port + "\r\nHost: rebound.example:" + port + "\r\n", 400, "" },
        { "Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403, origin_refusal },
        { "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:8000\r\n", 200, "" },
        { "Host: localhost:" + port + "\r\nOrigin: https://pages.example\r\n", 403, origin_refusal },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.headers);
        auto [status, body] = exchange(api.api->port(), "GET", "/api/doc/get_options", c.headers);
        // The first 12 characters are the version and the three digits, as in "HTTP/1.1 403"; the
        // reason phrase is left out of the comparison.
        EXPECT_EQ(status.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        if (c.status != 200) {
            EXPECT_EQ(body, c.body);
        }
    }

    // What a page elsewhere could send: a form upload, an image tag that
    // clears a job, a preflight. None has any effect.
    auto job = api.add_job("job_3", JobState::Done, { "ཀ" });
    // The Host is right on purpose, so that only the foreign Origin can be the cause of the
    // refusals below.
    std::string page = "Host: 127.0.0.1:" + port + "\r\nOrigin: https://pages.example\r\n";
    auto upload = exchange(api.api->port(), "POST", "/api/doc/upload",
        page + "Content-Type: multipart/form-data; boundary=b\r\n",
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nx\r\n--b--\r\n");
    EXPECT_EQ(upload.first, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(exchange(api.api->port(), "GET", "/api/doc/clear/job_3", page).first, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(exchange(api.api->port(), "OPTIONS", "/api/doc/upload", page + "Access-Control-Request-Method: POST\r\n").first,
        "HTTP/1.1 403 Forbidden");
    // The status alone would not prove that nothing happened: the folder listing shows that the
    // upload made no job and that the clear request removed none.
    EXPECT_EQ(testing::folder_names(api.jobs_root()), (std::vector<std::string> { "job_3" }));
    EXPECT_TRUE(load_job(*api.jobs, "job_3", "local").ok());
}

TEST(HttpServer, APageOfThisMachineGetsTheAnswersABrowserNeeds)
{
    ApiFixture api;
    auto port = api.api->port();
    std::string page = testing::host_line(port) + "Origin: http://localhost:8000\r\n";
    // The preflight of a JSON POST.
    auto preflight = testing::raw_exchange(port, "OPTIONS /api/doc/result HTTP/1.1\r\n" + page
            + "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\nConnection: close\r\n\r\n");
    // The allowed origin is the page's own, not a wildcard, and Vary: Origin tells caches that the
    // answer differs from one origin to another.
    EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204 No Content\r\n")) << preflight;
    for (auto header : { "Access-Control-Allow-Origin: http://localhost:8000\r\n", "Access-Control-Allow-Methods: POST\r\n",
             "Access-Control-Allow-Headers: Content-Type\r\n", "Vary: Origin\r\n" })
        EXPECT_NE(preflight.find(header), std::string::npos) << header << " in\n" << preflight;
    // A preflight for a method the path does not take.
    auto wrong = testing::raw_exchange(port, "OPTIONS /api/doc/result HTTP/1.1\r\n" + page
            + "Access-Control-Request-Method: DELETE\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(wrong.starts_with("HTTP/1.1 405")) << wrong;

    // The request itself: its answer may be read by the page, the download's name too.
    auto result = testing::raw_exchange(port, "POST /api/doc/result HTTP/1.1\r\n" + page
            + "Content-Type: application/json\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"id\":\"x\"}");
    // The status is 200 although no job x exists, since such failures are reported in the JSON
    // body. The Content-Length of 10 is the exact size of {"id":"x"}.
    EXPECT_TRUE(result.starts_with("HTTP/1.1 200 OK\r\n")) << result;
    EXPECT_NE(result.find("Access-Control-Allow-Origin: http://localhost:8000\r\n"), std::string::npos) << result;
    EXPECT_NE(result.find("Access-Control-Expose-Headers: Content-Disposition\r\n"), std::string::npos) << result;
    // Without an Origin there is no CORS header.
    auto plain = testing::raw_exchange(port, testing::options_request(port));
    EXPECT_EQ(plain.find("Access-Control-"), std::string::npos) << plain;
}

TEST(HttpServer, HeadNeverRunsARouteThatChangesAnything)
{
    ApiFixture api;
    auto port = api.api->port();
    api.add_job("job_7", JobState::Done, { "ཀ" });
    // Clearing a job is a GET route, so a server that treated HEAD as a GET without a body would
    // delete the job here.
    auto head = testing::raw_exchange(port, "HEAD /api/doc/clear/job_7 HTTP/1.1\r\n" + testing::host_line(port) + "Connection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << head;
    EXPECT_NE(head.find("Allow: GET\r\n"), std::string::npos) << head;
    EXPECT_TRUE(load_job(*api.jobs, "job_7", "local").ok());

    // A HEAD of a reading route answers its head alone, with the length of the GET answer.
    auto options = testing::raw_exchange(port, "HEAD /api/ocr/get_options HTTP/1.1\r\n" + testing::host_line(port) + "Connection: close\r\n\r\n");
    auto get = api.client().Get("/api/ocr/get_options");
    ASSERT_TRUE(get);
    // The length is compared with a real GET of the same path. The answer must also end with the
    // blank line after the head, which shows that no body followed it.
    EXPECT_NE(options.find("Content-Length: " + std::to_string(get->body.size()) + "\r\n"), std::string::npos) << options;
    EXPECT_TRUE(options.ends_with("\r\n\r\n")) << options;
}

TEST(HttpServer, BodyLimitAndKeepAlive)
{
    ApiFixture api;
    // Exactly the limit is read; one byte more is refused. The padding is JSON
    // white space, so the body stays one valid value.
    std::string at_limit = R"({"id":"job_none"})";
    // Pads to exactly api_body_limit bytes. The 902 answer below proves that the whole body was
    // read and handed to the handler, which found no such job.
    at_limit.append(api_body_limit - at_limit.size(), ' ');
    auto answer = api.answer_of(api.post_json("/api/doc/result", at_limit));
    EXPECT_EQ(answer, Json::parse(R"({"code":902,"data":"任务不存在"})"));
    auto over = api.post_json("/api/doc/result", at_limit + " ");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");

    // A body refused from its head is not read: the refusal closes the
    // connection, and the client goes on with a new one.
    auto client = api.client();
    client.set_keep_alive(true);
    // The second round starts with the client having just had an ordinary answer, so a refusal is
    // also tried after a normal exchange. Bytes of a refused body left on a reused connection
    // would be taken for the next request, and the GET or POST that follows would fail.
    for (int round = 0; round < 2; ++round) {
        auto refused = client.Post("/api/doc/upload", std::string(api_body_limit + 4096, 'x'), "application/json");
        ASSERT_TRUE(refused);
        // This body is over the limit too, yet the answer is 400 and not 413: the missing boundary
        // is seen in the head, before the length of the body counts.
        EXPECT_EQ(refused->status, 400);
        auto next = client.Get("/api/doc/get_options");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
        auto after_413 = client.Post("/api/doc/result", at_limit + "  ", "application/json");
        ASSERT_TRUE(after_413);
        EXPECT_EQ(after_413->status, 413);
        auto result = client.Post("/api/doc/result", R"({"id":"x"})", "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, R"({"code":902,"data":"任务不存在"})");
    }
}

TEST(HttpServer, JsonAnswersAreCompactAndSorted)
{
    ApiFixture api;
    auto result = api.client().Get("/api/ocr/get_options?x=1");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(result->body.starts_with(R"({"data.format":{"default":"dict","optionsList":[["dict",)")) << result->body;
    // Compact, and every object's keys in ascending byte order.
    EXPECT_EQ(dump_compact(Json::parse(result->body)), result->body);

    // A failure answer is still status 200, its keys sorted.
    auto failure = api.post_json("/api/ocr", "{}");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, 200);
    EXPECT_TRUE(failure->body.starts_with(R"({"code":902,"data":"缺少 base64 参数","time":)")) << failure->body;
    EXPECT_NE(failure->body.find(R"(,"timestamp":)"), std::string::npos);

    // A Range header changes nothing: JSON answers always come whole.
    auto whole = api.client().Get("/api/ocr/get_options", httplib::Headers { { "Range", "bytes=0-3" } });
    ASSERT_TRUE(whole);
    // A server that honoured the range would answer 206 with four bytes and a Content-Range
    // header.
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, result->body);
    EXPECT_FALSE(whole->has_header("Content-Range"));
}

TEST(HttpServer, TakenPortIsLoggedOnceAndNotRetried)
{
    ApiFixture first;
    // Has to exist before the call below, whose messages it collects.
    LogCapture capture;
    auto started = Clock::now();
    // Runs on this thread because the call is expected to return: the fixture's server holds the
    // port. Had it managed to listen, or gone on trying, the test would hang or exceed the two
    // seconds allowed next.
    run_http_api(first.state, first.api->port());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    auto warnings = capture.with_message("HTTP API 未启动");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(warnings[0].target, "kelpa_ocr_lib");
    EXPECT_TRUE(warnings[0].field_value("error").starts_with("Address already in use")) << warnings[0].field_value("error");
    EXPECT_EQ(warnings[0].field_value("port"), std::to_string(first.api->port()));
    EXPECT_TRUE(capture.with_message("Umi 兼容 HTTP API 已启动").empty());
    // The first server still answers.
    EXPECT_EQ(first.get("/api/doc/get_options").size(), 2u);
}

// The listening socket of this process on `port`, or -1.
int listener_on(uint16_t port)
{
    // Every entry is named after a descriptor number of this process. Files, pipes and other
    // non-sockets are listed as well; getsockname fails on them and they are passed over.
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().native());
        sockaddr_in address {};
        // Set anew for each descriptor, because getsockname overwrites it with the size of the
        // address it found.
        socklen_t length = sizeof(address);
        int listening = 0;
        socklen_t flag_length = sizeof(listening);
        // The port alone is not enough: a connection accepted by the server has the same local
        // port as its listener, and only SO_ACCEPTCONN tells the two apart. The address is read
        // only after getsockname has succeeded. The descriptor returned still belongs to the
        // server, so callers must not close it.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
            && ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0
            && listening)
            return fd;
    }
    return -1;
}

TEST(HttpServer, ListensOnLoopbackOnlyWithCloseOnExec)
{
    ApiFixture api;
    int listener = listener_on(api.api->port());
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    // The application restarts itself by exec; the port must not stay taken.
    EXPECT_TRUE(::fcntl(listener, F_GETFD) & FD_CLOEXEC);
}

// Asks for the doc option document until the server answers, for up to 5 seconds.
std::string answer_when_up(uint16_t port)
{
    // 250 attempts with pauses of 20 ms make up the 5 seconds; the time spent in the exchanges
    // themselves comes on top.
    for (int attempt = 0; attempt < 250; ++attempt) {
        auto answer = raw_exchange(
            port, "GET /api/doc/get_options HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
        // While nobody listens, the exchange yields the text "<no connection>" and not an empty
        // string, so both have to be ruled out before something counts as an answer.
        if (!answer.empty() && answer != "<no connection>")
            return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Callers compare the start of the result with a status line, so an empty string fails their
    // check.
    return {};
}

TEST(HttpServer, StartLogsTheGivenPortAndOutlivesAFailedAccept)
{
    // A port nobody holds right now: bind one, note it, free it.
    uint16_t port = 0;
    {
        // The inner block ends the probe's life, which gives the port back before the server below
        // asks for it.
        ApiFixture probe;
        port = probe.api->port();
    }
    ApiFixture fixture;
    LogCapture capture;
    // Needs a thread of its own, since the call goes on serving. The fixture already has a server
    // on another port; this second one works on the same state.
    std::thread server([&] { (void)start_http_api(fixture.state, port); });
    server.detach(); // serves until the test program ends
    // Waiting for an answer first makes sure that the server is up before the log is read.
    EXPECT_TRUE(answer_when_up(port).starts_with("HTTP/1.1 200"));
    auto started = capture.with_message("Umi 兼容 HTTP API 已启动");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "kelpa_ocr_lib::http");
    EXPECT_EQ(started[0].field_value("port"), std::to_string(port));

    // accept() fails once the listener is shut down; the server listens anew.
    int listener = listener_on(port);
    // Checked before the shutdown, which would otherwise be given -1 and leave the server
    // undisturbed. Shutting the socket down makes accept fail but leaves the descriptor itself
    // open.
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RDWR);
    // Waits up to 5 seconds for the message, so that the request after it tests the new listener.
    // One message in total means that a single failure led to a single restart, not to a loop.
    for (int attempt = 0; attempt < 250 && capture.with_message("HTTP 监听中断，重新监听").empty(); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(answer_when_up(port).starts_with("HTTP/1.1 200"));
    EXPECT_EQ(capture.with_message("HTTP 监听中断，重新监听").size(), 1u);
}

} // namespace
} // namespace kelpa
