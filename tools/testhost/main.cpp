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
#include "bridge.h"
#include "event_hub.h"
#include "sidecar/sidecar.h"

#include <httplib.h>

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
// Requests waiting on the engine hold their thread for as long as it takes;
// enough threads that those never starve the page's other requests.
constexpr size_t server_threads = 64;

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

void send(httplib::Response& res, const HttpAnswer& answer)
{
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body, "application/json");
}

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

void add_routes(httplib::Server& server, const std::string& token, std::shared_ptr<const Bridge> bridge,
    std::shared_ptr<TestDouble> double_, std::shared_ptr<EventHub> hub)
{
    auto with_token = [token](httplib::Server::Handler handler) {
        return [token, handler](const httplib::Request& req, httplib::Response& res) {
            if (!same_token(req.get_header_value(std::string(token_header)), token)) {
                send(res, failure_answer(403, "missing or wrong token"));
                return;
            }
            handler(req, res);
        };
    };

    server.Post("/__bridge", with_token([bridge](const httplib::Request& req, httplib::Response& res) {
        send(res, bridge->handle(req.body));
    }));

    server.Get("/__events", [token, hub](const httplib::Request& req, httplib::Response& res) {
        if (!same_token(req.get_param_value("token"), token)) {
            send(res, failure_answer(403, "missing or wrong token"));
            return;
        }
        auto stream = hub->open();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [hub, stream](size_t offset, httplib::DataSink& sink) {
                // The first message only tells the browser to reconnect soon.
                std::string text = "retry: 1000\n\n";
                if (offset > 0) {
                    auto data = hub->next(*stream, stream_keep_alive);
                    text = data ? sse_message(*data) : ": keep-alive\n\n";
                }
                return sink.write(text.data(), text.size());
            },
            [hub, stream](bool) { hub->close(stream); });
    });

    server.Post("/__test/answers", with_token([double_](const httplib::Request& req, httplib::Response& res) {
        auto parsed = parse_json_strict(req.body);
        if (!parsed.ok()) {
            send(res, failure_answer(400, "the body is not JSON: " + parsed.error()));
            return;
        }
        if (auto queued = double_->queue(parsed->value); !queued.ok()) {
            send(res, failure_answer(400, queued.error()));
            return;
        }
        res.status = 204;
    }));

    server.Get("/__test/calls", with_token([double_](const httplib::Request&, httplib::Response& res) {
        send(res, json_answer(dump_compact(double_->calls())));
    }));

    server.Post("/__test/event", with_token([hub](const httplib::Request& req, httplib::Response& res) {
        auto parsed = parse_json_strict(req.body);
        auto const* event = parsed.ok() ? &parsed->value : nullptr;
        if (!event || !event->is_object() || !event->contains("name") || !(*event)["name"].is_string()) {
            send(res, failure_answer(400, "an event is {\"name\": text, \"payload\": any}"));
            return;
        }
        Json message { { "name", (*event)["name"] }, { "payload", event->value("payload", Json()) } };
        auto delivered = hub->publish(dump_compact(message));
        send(res, json_answer(dump_compact(Json { { "delivered", delivered } })));
    }));

    server.Post("/__test/reset", with_token([double_](const httplib::Request&, httplib::Response& res) {
        double_->reset();
        res.status = 204;
    }));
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

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    int port = 0;
    if (options->port) {
        port = server.bind_to_port("127.0.0.1", *options->port) ? *options->port : -1;
    } else {
        port = server.bind_to_any_port("127.0.0.1");
    }
    if (port <= 0) {
        std::fputs("kelpa-ocr-testhost: cannot bind 127.0.0.1\n", stderr);
        return 1;
    }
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
    auto bridge = std::make_shared<const Bridge>(*commands, app, double_);
    if (!server.set_mount_point("/", options->ui_dir)) {
        std::fprintf(stderr, "kelpa-ocr-testhost: cannot serve %s\n", options->ui_dir.c_str());
        return 1;
    }
    add_routes(server, token, bridge, double_, hub);

    // Connections made before the loop below runs wait in the socket's backlog.
    print_line(fmt::format("LISTENING http://127.0.0.1:{}/?token={}", port, token));
    server.listen_after_bind();
    stop_engine_now(*app);
    app->exit(0);
    return 0;
}
