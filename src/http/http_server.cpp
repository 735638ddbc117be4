// The server: who may be answered, and the dispatch from the route table to
// the handlers; binding and serving.

#include "http/http.h"
#include "http/http_connections.h"

#include "base/log.h"

#include <thread>

namespace kelpa {

namespace {

// The order decides which refusal wins: a foreign Host or Origin first, then an unknown path or
// method, then a body that could not be read, and last whatever the route finds in the body. A bad
// body sent to an unknown path is therefore answered 404.
HttpAnswer answer_request(const ApiState& state, uint16_t port, const HttpRequest& request)
{
    if (auto refused = refuse_foreign_request(request.header_values("Host"), request.header("Origin").has_value(), port))
        return std::move(*refused);
    // Without a query `find` gives npos and `substr` keeps the whole target. The path stays
    // encoded, as `match_route` expects.
    auto raw_path = std::string_view(request.target).substr(0, request.target.find('?'));
    auto match = match_route(request.method, raw_path);
    if (!match.ok())
        return std::move(match).error();
    if (request.body_error)
        return plain_answer(400, "Failed to buffer the request body: " + *request.body_error);

    auto content_type = request.header("Content-Type").value_or("");
    auto const& body = request.body;
    // An overlong body is not refused here: the flag goes to the routes that read a body, and the
    // others ignore it.
    bool too_long = request.body_too_long;
    switch (match->route) {
    case ApiRoute::Ocr: {
        auto document = read_json_body(content_type, body, too_long);
        if (!document.ok())
            return std::move(document).error();
        auto ocr_request = read_ocr_request(*document);
        // A body that was read as JSON but does not fit the request type gets 422, apart from the
        // errors `read_json_body` answers itself.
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
        return json_answer(handle_doc_upload(state, *boundary, UploadBody { body, too_long }));
    }
    case ApiRoute::DocResult: {
        auto document = read_json_body(content_type, body, too_long);
        if (!document.ok())
            return std::move(document).error();
        return json_answer(handle_doc_result(state, document->value));
    }
    case ApiRoute::DocDownload: {
        auto document = read_json_body(content_type, body, too_long);
        if (!document.ok())
            return std::move(document).error();
        // The server listens on 127.0.0.1 only: with its port, that is the
        // address the client reached.
        auto origin = "http://127.0.0.1:" + std::to_string(port);
        return json_answer(handle_doc_download(state, document->value, origin));
    }
    case ApiRoute::DownloadFile:
        // Returned as it is, without `json_answer`: the handler builds the complete answer, status
        // and headers included.
        return handle_download_file(match->parameter);
    case ApiRoute::DocClear:
        return json_answer(handle_doc_clear(state, match->parameter));
    case ApiRoute::DocOptions:
        return json_answer(doc_options_document());
    }
    // Reached only if `route` holds a value outside the cases above. The switch has no default
    // label, so a compiler can warn when a new route lacks its case.
    return HttpAnswer { .status = 404, .content_type = {}, .headers = {}, .body = {} };
}

// The boundary for exceptions: whatever a handler throws becomes a log entry and a 500. The
// exception's text goes to the log and not to the client.
HttpAnswer serve_request(const ApiState& state, uint16_t port, const HttpRequest& request)
{
    try {
        return answer_request(state, port, request);
    } catch (const std::exception& error) {
        // No handler is meant to throw; if one does, this request fails alone.
        log_error(log_target::http, "HTTP 请求处理失败", { field("error", error.what()) });
    } catch (...) {
        log_error(log_target::http, "HTTP 请求处理失败", { field("error", "unknown exception") });
    }
    return plain_answer(500, "Internal Server Error");
}

} // namespace

// The port is read from the member because the parameter `server` has been moved from by then.
// This needs `m_server` to be declared before `m_port`, as members are initialised in declaration
// order.
HttpApi::HttpApi(std::unique_ptr<ConnectionServer> server, std::shared_ptr<const ApiState> state)
    : m_server(std::move(server))
    , m_state(std::move(state))
    , m_port(m_server->port())
{
}

HttpApi::~HttpApi()
{
    stop();
}

Result<std::unique_ptr<HttpApi>> HttpApi::bind(
    std::shared_ptr<const ApiState> state, uint16_t port, ConnectionLimits limits)
{
    // The error here is a system error code; callers of `bind` get it as text.
    auto server = ConnectionServer::listen(port, limits);
    if (!server.ok())
        return fail(os_error_text(server.error()));
    return std::unique_ptr<HttpApi>(new HttpApi(std::move(server).value(), std::move(state)));
}

// The handler holds its own shared reference to the state and a copy of the port, so it does not
// depend on this object's members while it runs.
void HttpApi::serve()
{
    // Every request goes to one dispatcher, which applies the route table.
    m_server->serve([state = m_state, port = m_port](const HttpRequest& request) {
        return serve_request(*state, port, request);
    });
}

size_t HttpApi::open_connections() const
{
    return m_server->open_connections();
}

void HttpApi::stop()
{
    m_server->stop();
}

namespace {

// Serves for ever. Should accepting fail for good (the listener is closed
// then), the server listens again on the same port.
[[noreturn]] void serve_for_ever(const std::shared_ptr<const ApiState>& state, std::unique_ptr<HttpApi> api)
{
    while (true) {
        api->serve();
        // Kept before the loop below, since every attempt must ask for the port actually bound,
        // which need not be the one first requested.
        auto bound = api->port();
        log_warn(log_target::http, "HTTP API 监听中断，重新监听", { field("port", bound) });
        while (true) {
            // The pause comes before the first attempt too, so a listener that fails over and over
            // cannot make this loop spin. Failed attempts are not logged and are repeated without
            // limit.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto again = HttpApi::bind(state, bound);
            if (again.ok()) {
                // The assignment destroys the old server, whose destructor stops it, only after
                // its successor is bound.
                api = std::move(again).value();
                break;
            }
        }
    }
}

// TRY returns the bind error to the caller at once, so the "started" entry is written only for a
// server that is listening.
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

// Returns only when binding fails. After a successful bind the calling thread stays in
// `serve_for_ever`, which is why no return statement follows.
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

// The caller learns of a failed bind only through the log; no thread is started then.
void spawn_http_api(std::shared_ptr<const ApiState> state, uint16_t port)
{
    // Binding takes no time worth waiting for a thread: done here, the start
    // (or its failure) is logged before set-up goes on, in a fixed order.
    auto api = bind_and_log(state, port);
    if (!api.ok()) {
        log_not_started(api.error(), port);
        return;
    }
    // The closure owns both the state and the server, because the detached thread outlives this
    // call. It is mutable so that the server can be moved out of it; the state stays in the
    // closure, and `serve_for_ever` refers to it there.
    std::thread([state = std::move(state), api = std::move(api).value()]() mutable {
        serve_for_ever(state, std::move(api));
    }).detach();
}

} // namespace kelpa
