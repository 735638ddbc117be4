// kelpa-ocr-testhost: the application's back end and its built front end on a
// loopback HTTP address, for browser tests. Built for tests, never installed.
//
//   kelpa-ocr-testhost [--port N --token T] UI_DIST_DIR
//
// Starts the back end as the application does (setup_app, without a window;
// the folders and environment variables are the application's own, so
// XDG_DATA_HOME, KELPA_OCR_DATA_DIR, KELPA_OCR_PYTHON ... isolate a run), binds
// 127.0.0.1 at a free port and prints, once it takes requests,
//
//   LISTENING http://127.0.0.1:<port>/?token=<token>
//
// on standard output (log events go there too, one per line). The token is 32
// random bytes in hex, new at every start. `--port` and `--token` are what a
// restart (a new data directory) passes to the program it runs in this one's
// place, so that the page keeps its address; the host then prints "RESTART",
// and the new one prints its LISTENING line again. SIGINT and SIGTERM stop the
// engine and end the host; so does the end of the process that started it.
//
// Endpoints. Every one but the page's files needs the token: in the header
// X-Kelpa-Token, and for /__events in the query parameter `token`. A missing or
// wrong token gets 403 with {"error": text}.
//
//   GET  /, /assets/...    the files of UI_DIST_DIR (index.html for /).
//   POST /__bridge         one request of the page (the loopback transport of
//                          ui/src/bridge/protocol.ts): 200 with the result's JSON
//                          text; 400 {"error"} for a body that is not a request
//                          (not JSON, unknown kind, a missing field or one of the
//                          wrong type); 422 {"error"} when it failed (the
//                          command's error text, a refused opener target, a
//                          dialog with no answer queued).
//                          "invoke" goes to the dispatcher and waits for its
//                          answer. The other kinds go to the test double:
//                          dialog.open, dialog.save and dialog.confirm take the
//                          oldest answer queued for their kind (422 when there is
//                          none); dialog.message and clipboard.writeText answer
//                          null; opener.open answers null for an absolute path or
//                          an http, https, mailto or tel address and refuses any
//                          other target. All of them are recorded, except
//                          files.takeOpened, which answers the oldest list of
//                          paths queued for it, or [] when there is none.
//   GET  /__events?token=T the page's event stream (text/event-stream): each
//                          event is one message "data: {"name":..,"payload":..}".
//                          A comment line keeps an idle stream alive.
//   POST /__test/answers   queues canned dialog answers: {"kind": K, "result": R}
//                          or {"kind": K, "error": text}, or a list of them, for
//                          K "dialog.open" (R null, a path or a list of paths),
//                          "dialog.save" (R null or a path), "dialog.confirm"
//                          (R true or false) or "files.takeOpened" (R a list of
//                          paths, the files the program was asked to open; no
//                          error). 204; 400 for a malformed answer.
//   GET  /__test/calls     the page's requests other than "invoke", in order, as
//                          the page sent them (JSON list).
//   POST /__test/event     {"name": text, "payload": any}: sends the event to
//                          every open event stream; answers {"delivered": n}, the
//                          number of streams it went to.
//   POST /__test/reset     forgets queued answers and recorded requests. 204.

#include "app/app.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge.h"
#include "event_hub.h"
#include "http/http_server.h"
#include "sidecar/sidecar.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kelpa;
using namespace kelpa::testhost;

namespace {

constexpr std::string_view token_header = "X-Kelpa-Token";
constexpr auto stream_keep_alive = std::chrono::seconds(10);
// The largest body of the page's requests (a page's text saved, a bridge request).
constexpr size_t host_body_limit = 64 * 1024 * 1024;

void print_line(std::string_view line)
{
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string new_token()
{
    std::array<unsigned char, 32> bytes {};
    random_bytes(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (auto byte : bytes) {
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 0xf]);
    }
    return token;
}

// Compares without stopping at the first difference.
bool same_token(std::string_view given, std::string_view token)
{
    if (given.size() != token.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

HttpAnswer as_http(const BridgeAnswer& answer)
{
    HttpAnswer http;
    http.status = answer.status;
    http.content_type = "application/json";
    http.headers = { { "Cache-Control", "no-store" } };
    http.body = answer.body;
    return http;
}

// The value of the query parameter `name` of a target, percent-decoded.
std::string query_parameter(std::string_view target, std::string_view name)
{
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return {};
    auto query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::string_view content_type_of(const fs::path& file)
{
    static const std::pair<std::string_view, std::string_view> types[] = {
        { ".html", "text/html; charset=utf-8" }, { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" }, { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" }, { ".svg", "image/svg+xml" }, { ".png", "image/png" },
        { ".jpg", "image/jpeg" }, { ".ico", "image/x-icon" }, { ".woff2", "font/woff2" }, { ".woff", "font/woff" },
        { ".ttf", "font/ttf" }, { ".otf", "font/otf" }, { ".txt", "text/plain; charset=utf-8" },
        { ".map", "application/json" }, { ".wasm", "application/wasm" },
    };
    auto extension = ascii_lowercase(path_text(file.extension()));
    for (auto const& [ending, type] : types) {
        if (extension == ending)
            return type;
    }
    return "application/octet-stream";
}

// A file of the front end's folder, as it is: "/" and folders answer their
// index.html; a path that would leave the folder answers 404.
HttpAnswer static_file(const fs::path& root, std::string_view path)
{
    auto decoded = percent_decode(path);
    std::vector<std::string> parts;
    for (size_t start = 0; start <= decoded.size();) {
        auto slash = decoded.find('/', start);
        auto part = decoded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == ".." || part.find('\0') != std::string::npos || part.find('\\') != std::string::npos)
            return bare_answer(404);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    fs::path file = root;
    for (auto const& part : parts)
        file /= part;
    std::error_code ec;
    if (fs::is_directory(file, ec))
        file /= "index.html";
    auto opened = AnswerFile::open(path_text(file));
    if (!opened.ok())
        return bare_answer(404);
    HttpAnswer answer;
    answer.content_type = std::string(content_type_of(file));
    answer.file = std::move(opened).value();
    return answer;
}

// The page's event stream: a line that tells the browser to reconnect soon,
// then each event, or a comment line after each quiet spell.
class EventStream final : public AnswerStream {
public:
    explicit EventStream(std::shared_ptr<EventHub> hub)
        : m_hub(std::move(hub))
        , m_stream(m_hub->open())
    {
    }
    ~EventStream() override { close(); }

    std::optional<std::string> next() override
    {
        if (std::exchange(m_first, false))
            return std::string("retry: 1000\n\n");
        auto data = m_hub->next(*m_stream, stream_keep_alive);
        return data ? sse_message(*data) : std::string(": keep-alive\n\n");
    }
    void close() override
    {
        if (m_stream)
            m_hub->close(m_stream);
        m_stream.reset();
    }

private:
    std::shared_ptr<EventHub> m_hub;
    std::shared_ptr<EventHub::Stream> m_stream;
    bool m_first { true };
};

struct Options {
    std::string ui_dir;
    std::optional<int> port;
    std::optional<std::string> token;
};

std::optional<Options> read_options(const std::vector<std::string>& arguments)
{
    Options options;
    for (size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        if ((argument == "--port" || argument == "--token") && i + 1 < arguments.size()) {
            auto const& value = arguments[++i];
            if (argument == "--token") {
                if (value.empty())
                    return std::nullopt;
                options.token = value;
                continue;
            }
            int port = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port <= 0 || port > 65535)
                return std::nullopt;
            options.port = port;
        } else if (!argument.starts_with("--") && options.ui_dir.empty()) {
            options.ui_dir = argument;
        } else {
            return std::nullopt;
        }
    }
    if (options.ui_dir.empty() || options.port.has_value() != options.token.has_value())
        return std::nullopt;
    return options;
}

void stop_engine_now(AppHandle& app)
{
    auto state = app.state();
    if (state && state->engine)
        kill_engine_now(*state->engine);
}

class TestHostAppHandle final : public AppHandle {
public:
    using AppHandle::AppHandle;

    Result<void> restart() override
    {
        print_line("RESTART");
        // The listening socket and the page's connections must not live on in
        // the program that takes this one's place: it binds the same port.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        return AppHandle::restart();
    }

    // Back-end events (the updater's progress) go to the page's event streams.
    void emit_event(std::string_view name, const Json& payload) override
    {
        if (auto hub = std::atomic_load(&m_hub))
            hub->publish(dump_compact(Json { { "name", std::string(name) }, { "payload", payload } }));
    }

    void set_event_hub(std::shared_ptr<EventHub> hub) { std::atomic_store(&m_hub, std::move(hub)); }

private:
    std::shared_ptr<EventHub> m_hub;
};

// SIGINT and SIGTERM are written into this pipe; a thread waits on it.
int signal_pipe[2] { -1, -1 };

void on_signal(int)
{
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

bool install_signal_handlers()
{
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// Ends the host when a signal comes: the engine is stopped, nothing else needs
// saving (every change is on disk already).
void watch_signals(std::shared_ptr<AppHandle> app)
{
    std::thread([app] {
        char byte = 0;
        while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) { }
        stop_engine_now(*app);
        app->exit(0);
    }).detach();
}

struct HostRoutes {
    std::string token;
    fs::path ui_dir;
    std::shared_ptr<const Bridge> bridge;
    std::shared_ptr<TestDouble> double_;
    std::shared_ptr<EventHub> hub;
};

// What the host does with a request, from its head: the token is checked
// before any body is read.
HeadDecision decide_host_request(const HostRoutes& routes, const RequestHead& head)
{
    auto with_body = [](std::function<HttpAnswer(std::string)> handle) {
        auto body = std::make_shared<MemoryBody>(host_body_limit, plain_answer(413, "the body is too large"));
        return TakenRequest { .body = body, .handler = [body, handle] { return handle(body->take()); }, .thread = HandlerThread::Pool };
    };
    auto const& path = head.path;
    bool is_host_route = path == "/__bridge" || path == "/__events" || path.starts_with("/__test/");
    if (!is_host_route) {
        if (head.method != "GET" && head.method != "HEAD")
            return bare_answer(405, { { "Allow", "GET, HEAD" } });
        return TakenRequest { .body = nullptr, .handler = [ui = routes.ui_dir, path] { return static_file(ui, path); }, .thread = HandlerThread::Pool };
    }
    auto given = path == "/__events" ? query_parameter(head.target, "token") : std::string(head.header(token_header).value_or(""));
    if (!same_token(given, routes.token))
        return as_http(failure_answer(403, "missing or wrong token"));

    auto const& method = head.method;
    if (path == "/__bridge" && method == "POST")
        return with_body([bridge = routes.bridge](std::string body) { return as_http(bridge->handle(body)); });
    if (path == "/__events" && method == "GET") {
        return TakenRequest { .body = nullptr, .handler = [hub = routes.hub] {
            HttpAnswer answer;
            answer.content_type = "text/event-stream";
            answer.headers = { { "Cache-Control", "no-store" } };
            answer.stream = std::make_shared<EventStream>(hub);
            return answer;
        }, .thread = HandlerThread::Io };
    }
    if (path == "/__test/answers" && method == "POST") {
        return with_body([double_ = routes.double_](std::string body) {
            auto parsed = parse_json_strict(body);
            if (!parsed.ok())
                return as_http(failure_answer(400, "the body is not JSON: " + parsed.error()));
            if (auto queued = double_->queue(parsed->value); !queued.ok())
                return as_http(failure_answer(400, queued.error()));
            return bare_answer(204);
        });
    }
    if (path == "/__test/calls" && method == "GET")
        return with_body([double_ = routes.double_](std::string) { return as_http(json_answer(dump_compact(double_->calls()))); });
    if (path == "/__test/event" && method == "POST") {
        return with_body([hub = routes.hub](std::string body) {
            auto parsed = parse_json_strict(body);
            auto const* event = parsed.ok() ? &parsed->value : nullptr;
            if (!event || !event->is_object() || !event->contains("name") || !(*event)["name"].is_string())
                return as_http(failure_answer(400, "an event is {\"name\": text, \"payload\": any}"));
            Json message { { "name", (*event)["name"] }, { "payload", event->value("payload", Json()) } };
            auto delivered = hub->publish(dump_compact(message));
            return as_http(json_answer(dump_compact(Json { { "delivered", delivered } })));
        });
    }
    if (path == "/__test/reset" && method == "POST") {
        return with_body([double_ = routes.double_](std::string) {
            double_->reset();
            return bare_answer(204);
        });
    }
    return bare_answer(404);
}

int usage()
{
    std::fputs("usage: kelpa-ocr-testhost [--port N --token T] UI_DIST_DIR\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // A host left behind by a test runner that died would hold its port and engine.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ignore_sigpipe();

    std::vector<std::string> arguments(argv, argv + argc);
    auto options = read_options(arguments);
    if (!options)
        return usage();
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(options->ui_dir) / "index.html", ec)) {
        std::fprintf(stderr, "kelpa-ocr-testhost: no index.html in %s\n", options->ui_dir.c_str());
        return 2;
    }
    if (!install_signal_handlers()) {
        std::fputs("kelpa-ocr-testhost: cannot install the signal handlers\n", stderr);
        return 1;
    }

    // Filled in once the back end is set up; the server takes no request before it serves.
    auto routes = std::make_shared<HostRoutes>();
    // The page's connections live as long as the page: no cap below the descriptors' own.
    auto server = HttpServer::bind(static_cast<uint16_t>(options->port.value_or(0)), ConnectionLimits {},
        [routes](const RequestHead& head) { return decide_host_request(*routes, head); });
    if (!server.ok()) {
        std::fprintf(stderr, "kelpa-ocr-testhost: cannot bind 127.0.0.1: %s\n", server.error().c_str());
        return 1;
    }
    int port = (*server)->port();
    std::string token = options->token.value_or(new_token());

    init_logging();
    auto commands = build_command_table();
    if (!commands.ok()) {
        std::fprintf(stderr, "kelpa-ocr-testhost: %s\n", commands.error().c_str());
        return 1;
    }
    // What a restart runs again: the same folder, port and token.
    std::vector<std::string> restart_arguments { arguments[0], "--port", std::to_string(port), "--token", token,
        options->ui_dir };
    auto app = std::make_shared<TestHostAppHandle>(restart_arguments);
    auto hub = std::make_shared<EventHub>();
    app->set_event_hub(hub);
    watch_signals(app);
    if (auto setup = setup_app(app); !setup.ok()) {
        std::fprintf(stderr, "kelpa-ocr-testhost: %s\n", setup.error().c_str());
        return 1;
    }

    auto double_ = std::make_shared<TestDouble>();
    routes->token = token;
    routes->ui_dir = options->ui_dir;
    routes->bridge = std::make_shared<const Bridge>(*commands, app, double_);
    routes->double_ = double_;
    routes->hub = hub;

    // Connections made before the loop below runs wait in the socket's backlog.
    print_line(fmt::format("LISTENING http://127.0.0.1:{}/?token={}", port, token));
    (*server)->serve();
    stop_engine_now(*app);
    app->exit(0);
    return 0;
}
