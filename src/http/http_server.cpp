// The server: binding, reading of request bodies, who may be answered, and the
// dispatch from the route table to the handlers.

#include "http/http.h"
#include "http/http_connections.h"

#include "base/log.h"
#include "base/sync.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kelpa {

namespace {

// The listening socket is close-on-exec: the application restarts itself by
// exec, and an inherited listener would keep the port taken. SO_REUSEADDR lets
// the restarted program bind while old connections linger in TIME_WAIT; the
// library's default SO_REUSEPORT is left out, since it would let a second
// program bind the same port beside this one.
void listener_options(int socket)
{
    int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0)
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

struct ReceivedBody {
    std::string bytes; // at most `api_body_limit`
    bool too_long { false };
    bool failed { false };
};

// Reads the whole body, keeping its first `api_body_limit` bytes. The rest is
// read and dropped, so that the connection stays in step for its next request.
ReceivedBody receive_body(const httplib::Request& request, const httplib::ContentReader& reader)
{
    // The library hands a multipart body to its own form parser, which cannot
    // say where a body went wrong or stop at our limit inside a part; the raw
    // bytes are wanted here, so the reader sees another content type while it
    // reads. The request object is the library's own, non-const one.
    auto& writable = const_cast<httplib::Request&>(request);
    std::vector<std::string> content_types;
    for (auto [it, end] = writable.headers.equal_range("Content-Type"); it != end; ++it)
        content_types.push_back(it->second);
    writable.headers.erase("Content-Type");
    writable.headers.emplace("Content-Type", "application/octet-stream");

    ReceivedBody body;
    bool read = reader([&body](const char* data, size_t size) {
        if (body.too_long)
            return true;
        size_t room = api_body_limit - body.bytes.size();
        if (size > room) {
            body.bytes.append(data, room);
            body.too_long = true;
            return true;
        }
        body.bytes.append(data, size);
        return true;
    });
    body.failed = !read;

    writable.headers.erase("Content-Type");
    for (auto& type : content_types)
        writable.headers.emplace("Content-Type", std::move(type));
    return body;
}

std::vector<std::string> header_values(const httplib::Request& request, const char* name)
{
    std::vector<std::string> values;
    for (auto [it, end] = request.headers.equal_range(name); it != end; ++it)
        values.push_back(it->second);
    return values;
}

HttpAnswer answer_request(
    const ApiState& state, uint16_t port, const httplib::Request& request, const ReceivedBody& body)
{
    if (auto refused = refuse_foreign_request(header_values(request, "Host"), request.has_header("Origin"), port))
        return std::move(*refused);
    auto raw_path = std::string_view(request.target).substr(0, request.target.find('?'));
    auto match = match_route(request.method, raw_path);
    if (!match.ok())
        return std::move(match).error();
    if (body.failed)
        return plain_answer(400, "Failed to buffer the request body: the connection ended before the body");

    auto content_type = request.get_header_value("Content-Type");
    switch (match->route) {
    case ApiRoute::Ocr: {
        auto document = read_json_body(content_type, body.bytes, body.too_long);
        if (!document.ok())
            return std::move(document).error();
        auto ocr_request = read_ocr_request(*document);
        if (!ocr_request.ok())
            return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + ocr_request.error());
        return json_answer(handle_ocr(state, *ocr_request));
    }
    case ApiRoute::OcrOptions:
        return json_answer(ocr_options_document());
    case ApiRoute::DocUpload: {
        auto boundary = multipart_boundary(content_type);
        if (!boundary)
            return plain_answer(400, "Invalid `boundary` for `multipart/form-data` request");
        return json_answer(handle_doc_upload(state, *boundary, UploadBody { body.bytes, body.too_long }));
    }
    case ApiRoute::DocResult: {
        auto document = read_json_body(content_type, body.bytes, body.too_long);
        if (!document.ok())
            return std::move(document).error();
        return json_answer(handle_doc_result(state, document->value));
    }
    case ApiRoute::DocDownload: {
        auto document = read_json_body(content_type, body.bytes, body.too_long);
        if (!document.ok())
            return std::move(document).error();
        // The server listens on 127.0.0.1 only: with the port the request came
        // to, that is the address the client reached.
        auto origin = "http://127.0.0.1:" + std::to_string(request.local_port);
        return json_answer(handle_doc_download(state, document->value, origin));
    }
    case ApiRoute::DownloadFile:
        return handle_download_file(match->parameter);
    case ApiRoute::DocClear:
        return json_answer(handle_doc_clear(state, match->parameter));
    case ApiRoute::DocOptions:
        return json_answer(doc_options_document());
    }
    return HttpAnswer { .status = 404, .content_type = {}, .headers = {}, .body = {} };
}

void send_answer(httplib::Response& response, const HttpAnswer& answer)
{
    response.status = answer.status;
    for (auto const& [name, value] : answer.headers)
        response.set_header(name, value);
    if (!answer.content_type.empty())
        response.set_content(answer.body, answer.content_type);
}

void serve_request(const ApiState& state, uint16_t port, const httplib::Request& request, httplib::Response& response,
    const httplib::ContentReader* reader)
{
    GuardedServer::request_head_read();
    // Every answer is sent whole: the library would otherwise cut the body to
    // a requested range while the status still says 200, and a client would
    // take the piece for the whole file or JSON answer.
    const_cast<httplib::Request&>(request).ranges.clear();
    try {
        ReceivedBody body;
        if (reader)
            body = receive_body(request, *reader);
        send_answer(response, answer_request(state, port, request, body));
    } catch (const std::exception& error) {
        // No handler is meant to throw; if one does, this request fails alone.
        log_error(log_target::http, "HTTP 请求处理失败", { field("error", error.what()) });
        send_answer(response, plain_answer(500, "Internal Server Error"));
    } catch (...) {
        log_error(log_target::http, "HTTP 请求处理失败", { field("error", "unknown exception") });
        send_answer(response, plain_answer(500, "Internal Server Error"));
    }
    // The library claims "Accept-Ranges: bytes" in every HEAD answer that names
    // no ranges itself; ranges are not served here.
    if (request.method == "HEAD")
        response.set_header("Accept-Ranges", "none");
}

} // namespace

// The library's server, with a way to close a listener that never served: its
// own `stop` acts only once `listen_after_bind` runs.
struct HttpApi::Server : GuardedServer {
    using GuardedServer::GuardedServer;

    // The library listens with a backlog of 5, which drops connections when
    // many local clients connect at once; listening again only raises it.
    void widen_backlog()
    {
        auto socket = svr_sock_.load();
        if (socket != INVALID_SOCKET)
            ::listen(socket, SOMAXCONN);
    }

    void close_listener()
    {
        auto socket = svr_sock_.exchange(INVALID_SOCKET);
        if (socket != INVALID_SOCKET)
            ::close(socket);
    }

    std::atomic<uint16_t> port { 0 };
    std::mutex mutex;
    bool serving { false };
    bool stopped { false };
    std::atomic<bool> serve_returned { false };
};

HttpApi::HttpApi(std::unique_ptr<Server> server, uint16_t port)
    : m_server(std::move(server))
    , m_port(port)
{
}

HttpApi::~HttpApi()
{
    stop();
}

Result<std::unique_ptr<HttpApi>> HttpApi::bind(
    std::shared_ptr<const ApiState> state, uint16_t port, ConnectionLimits limits)
{
    auto server = std::make_unique<Server>(limits);
    auto& http = *server;
    http.set_address_family(AF_INET);
    http.set_socket_options(listener_options);

    // Every request goes to one dispatcher, which applies the route table
    // itself: the library would answer 404 where a known path meets another
    // method, and would match on the decoded path.
    const std::string any_path = "[\\s\\S]*";
    auto without_body = [state, &http](const httplib::Request& request, httplib::Response& response) {
        serve_request(*state, http.port, request, response, nullptr);
    };
    auto with_body = [state, &http](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) {
        serve_request(*state, http.port, request, response, &reader);
    };
    http.Get(any_path, without_body);
    http.Options(any_path, without_body);
    http.Post(any_path, httplib::Server::HandlerWithContentReader(with_body));
    http.Put(any_path, httplib::Server::HandlerWithContentReader(with_body));
    http.Patch(any_path, httplib::Server::HandlerWithContentReader(with_body));
    http.Delete(any_path, httplib::Server::HandlerWithContentReader(with_body));
    http.Delete(any_path, without_body);

    errno = 0;
    int bound = -1;
    if (port == 0)
        bound = http.bind_to_any_port("127.0.0.1");
    else if (http.bind_to_port("127.0.0.1", port))
        bound = port;
    if (bound < 0) {
        int error = errno;
        if (error == 0)
            return fail(fmt::format("无法监听 127.0.0.1:{}", port));
        return fail(os_error_text(error));
    }
    http.port = static_cast<uint16_t>(bound);
    http.widen_backlog();
    return std::unique_ptr<HttpApi>(new HttpApi(std::move(server), static_cast<uint16_t>(bound)));
}

void HttpApi::serve()
{
    {
        std::lock_guard lock(m_server->mutex);
        if (m_server->stopped)
            return;
        m_server->serving = true;
    }
    m_server->listen_after_bind();
    m_server->serve_returned = true;
}

size_t HttpApi::open_connections() const
{
    return m_server->open_connections();
}

void HttpApi::stop()
{
    bool serving = false;
    {
        std::lock_guard lock(m_server->mutex);
        if (m_server->stopped)
            return;
        m_server->stopped = true;
        serving = m_server->serving;
    }
    if (!serving) {
        m_server->close_listener();
        return;
    }
    // `serve` may not have reached the accept loop yet, and the library's stop
    // does nothing before it has.
    while (!m_server->is_running() && !m_server->serve_returned)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
}

namespace {

// Serves for ever. The library ends its accept loop, and closes the listener,
// on any accept error but running out of descriptors (a connection reset
// before it was accepted is one), so the server then listens again on the
// same port.
[[noreturn]] void serve_for_ever(const std::shared_ptr<const ApiState>& state, std::unique_ptr<HttpApi> api)
{
    while (true) {
        api->serve();
        auto bound = api->port();
        log_warn(log_target::http, "HTTP API 监听中断，重新监听", { field("port", bound) });
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto again = HttpApi::bind(state, bound);
            if (again.ok()) {
                api = std::move(again).value();
                break;
            }
        }
    }
}

Result<std::unique_ptr<HttpApi>> bind_and_log(const std::shared_ptr<const ApiState>& state, uint16_t port)
{
    auto api = TRY(HttpApi::bind(state, port));
    log_info(log_target::http, "Umi 兼容 HTTP API 已启动", { field("port", port) });
    return api;
}

void log_not_started(const std::string& error, uint16_t port)
{
    log_warn(log_target::app, "HTTP API 未启动", { field("error", error), field("port", port) });
}

} // namespace

Result<void> start_http_api(std::shared_ptr<const ApiState> state, uint16_t port)
{
    auto api = TRY(bind_and_log(state, port));
    serve_for_ever(state, std::move(api));
}

void run_http_api(std::shared_ptr<const ApiState> state, uint16_t port)
{
    auto started = start_http_api(std::move(state), port);
    if (!started.ok())
        log_not_started(started.error(), port);
}

void spawn_http_api(std::shared_ptr<const ApiState> state, uint16_t port)
{
    // Binding takes no time worth waiting for a thread: done here, the start
    // (or its failure) is logged before set-up goes on, in a fixed order.
    auto api = bind_and_log(state, port);
    if (!api.ok()) {
        log_not_started(api.error(), port);
        return;
    }
    std::thread([state = std::move(state), api = std::move(api).value()]() mutable {
        serve_for_ever(state, std::move(api));
    }).detach();
}

} // namespace kelpa
