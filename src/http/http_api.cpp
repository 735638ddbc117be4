// The API on the server: what each route does with a request's head (refusals,
// body limits, where its body goes and where its handler runs); binding and
// serving.

#include "http/http.h"
#include "http/http_internal.h"

#include "base/log.h"

#include <semaphore>
#include <thread>

namespace kelpa {

namespace {

TakenRequest take(std::shared_ptr<BodySink> body, std::function<HttpAnswer()> handler,
    HandlerThread thread = HandlerThread::Pool)
{
    return TakenRequest { .body = std::move(body), .handler = std::move(handler), .thread = thread };
}

// A browser's preflight from a page served on this machine: the methods the
// path takes, and the one request header such a page needs (Content-Type).
HttpAnswer preflight_answer(const RequestHead& head)
{
    auto requested = std::string(head.header("Access-Control-Request-Method").value_or(""));
    auto match = match_route(requested, head.path);
    if (!match.ok())
        return std::move(match).error();
    if (requested == "HEAD" && route_changes_state(match->route))
        return bare_answer(405, { { "Allow", "GET" } });
    return bare_answer(204, {
        { "Access-Control-Allow-Methods", route_methods(head.path) },
        { "Access-Control-Allow-Headers", "Content-Type" },
        { "Access-Control-Max-Age", "600" },
    });
}

// The refusal of a JSON route's head: its Content-Type, its declared size.
std::optional<HttpAnswer> refuse_json_head(const RequestHead& head)
{
    if (auto refused = refuse_json_content_type(head.header("Content-Type").value_or("")))
        return refused;
    if (head.content_length.value_or(0) > api_body_limit)
        return json_body_too_long();
    return std::nullopt;
}

std::shared_ptr<MemoryBody> json_body(const RequestHead& head)
{
    return std::make_shared<MemoryBody>(api_body_limit, json_body_too_long(), head.content_length);
}

// A JSON route: its head checked before the body, the body kept in memory up
// to its limit, then `handle` with the parsed value.
HeadDecision json_route(const RequestHead& head, std::function<HttpAnswer(JsonDocument&&)> handle)
{
    if (auto refused = refuse_json_head(head))
        return std::move(*refused);
    auto body = json_body(head);
    return take(body, [body, handle = std::move(handle)] {
        auto document = [&] {
            // The text goes as soon as it is parsed: a body is the larger copy.
            auto bytes = body->take();
            return parse_json_body(bytes);
        }();
        if (!document.ok())
            return std::move(document).error();
        return handle(std::move(document).value());
    });
}

// While an image's body is parsed it is held twice (the text and the parsed
// value); a few at a time keep a burst of large images from holding every body
// twice at once. The engine takes one image at a time anyway.
std::counting_semaphore<> images_parsing(4);

HttpAnswer recognise_image(const ApiState& state, MemoryBody& body)
{
    Result<OcrRequest> request = fail("");
    {
        images_parsing.acquire();
        struct Release {
            ~Release() { images_parsing.release(); }
        } release;
        auto document = [&] {
            // The text goes as soon as it is parsed.
            auto bytes = body.take();
            return parse_json_body(bytes);
        }();
        if (!document.ok())
            return std::move(document).error();
        request = read_ocr_request(std::move(document).value());
    }
    if (!request.ok())
        return plain_answer(422, "Failed to deserialize the JSON body into the target type: " + request.error());
    return json_answer(handle_ocr(state, std::move(request).value()));
}

} // namespace

HeadDecision decide_api_request(const std::shared_ptr<const ApiState>& state, uint16_t port, const RequestHead& head)
{
    if (head.method == "OPTIONS" && head.origin && head.header("Access-Control-Request-Method"))
        return preflight_answer(head);
    auto match = match_route(head.method, head.path);
    if (!match.ok())
        return std::move(match).error();
    // HEAD reads: it never runs a route that changes anything.
    if (head.method == "HEAD" && route_changes_state(match->route))
        return bare_answer(405, { { "Allow", "GET" } });

    switch (match->route) {
    case ApiRoute::Ocr: {
        if (auto refused = refuse_json_head(head))
            return std::move(*refused);
        auto body = json_body(head);
        return take(body, [state, body] { return recognise_image(*state, *body); });
    }
    case ApiRoute::OcrOptions:
        return take(nullptr, [] { return json_answer(ocr_options_document()); }, HandlerThread::Io);
    case ApiRoute::DocUpload: {
        auto boundary = multipart_boundary(head.header("Content-Type").value_or(""));
        if (!boundary)
            return plain_answer(400, "Invalid `boundary` for `multipart/form-data` request");
        if (head.content_length.value_or(0) > upload_body_limit)
            return json_answer(umi_failure("读取文件失败：length limit exceeded"));
        auto body = new_upload_body(state, std::move(*boundary));
        return take(body, [state, body] { return json_answer(handle_doc_upload(*state, *body)); });
    }
    case ApiRoute::DocResult:
        return json_route(head, [state](JsonDocument&& document) { return json_answer(handle_doc_result(*state, document.value)); });
    case ApiRoute::DocDownload: {
        // The server listens on 127.0.0.1 only: with its port, that is the
        // address the client reached.
        auto origin = "http://127.0.0.1:" + std::to_string(port);
        return json_route(head, [state, origin](JsonDocument&& document) {
            return json_answer(handle_doc_download(*state, document.value, origin));
        });
    }
    case ApiRoute::DownloadFile:
        return take(nullptr, [key = match->parameter] { return handle_download_file(key); });
    case ApiRoute::DocClear:
        return take(nullptr, [state, id = match->parameter] { return json_answer(handle_doc_clear(*state, id)); });
    case ApiRoute::DocOptions:
        return take(nullptr, [] { return json_answer(doc_options_document()); }, HandlerThread::Io);
    }
    return bare_answer(404);
}

HttpApi::HttpApi(std::unique_ptr<HttpServer> server)
    : m_server(std::move(server))
{
}

HttpApi::~HttpApi()
{
    stop();
}

Result<std::unique_ptr<HttpApi>> HttpApi::bind(
    std::shared_ptr<const ApiState> state, uint16_t port, ConnectionLimits limits)
{
    // The decider needs the port actually bound, known only after binding.
    auto bound_port = std::make_shared<uint16_t>(0);
    auto server = TRY(HttpServer::bind(port, limits, [state, bound_port](const RequestHead& head) {
        return decide_api_request(state, *bound_port, head);
    }));
    *bound_port = server->port();
    return std::unique_ptr<HttpApi>(new HttpApi(std::move(server)));
}

namespace {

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
    // Only a stop ends serving, and the application never stops its server.
    api->serve();
    return {};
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
    std::thread([api = std::move(api).value()]() mutable { api->serve(); }).detach();
}

} // namespace kelpa
