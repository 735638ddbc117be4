// kelpa-ocr-cli: the application's back end without a window.
//
//   kelpa-ocr-cli --help | --version
//   kelpa-ocr-cli invoke NAME [JSON]
//       Starts the back end as the application does, runs one command with the
//       JSON object of arguments (default {}) and prints its answer as the last
//       line: "OK <json>" (exit status 0) or "ERR <text>" (exit status 1).
//   kelpa-ocr-cli serve
//       Starts the back end (job worker, HTTP API) and reads one command per line
//       on standard input, {"cmd": NAME, "args": {...}}, answering each with one
//       "OK"/"ERR" line, until standard input closes or SIGINT/SIGTERM arrives.
//
// A command that restarts the application (a new data directory) prints
// "RESTART"; `invoke` then ends with status 0, `serve` runs itself again in
// place, reading on from the same standard input.
//
// The folders and environment variables are the application's own
// (XDG_DATA_HOME, KELPA_OCR_DATA_DIR, KELPA_OCR_PYTHON, ...), so a test run is
// isolated by setting them. Log events go to standard output before the answer.
// Like the window, the harness holds the data directory's lock while it runs:
// on a folder another program uses it answers "ERR 数据目录正在被另一个程序使用：..."
// and ends with status 1.
//
//   $ kelpa-ocr-cli invoke set_locale '{"locale":"fr"}'
//   ERR invalid value for key `locale` of command `set_locale`: expected "zh" or "bo", found a string

#include "app/app.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/version.h"
#include "sidecar/discovery.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kelpa;

namespace {

enum class Mode { Invoke, Serve };

std::mutex output_mutex;

// Every line written is one line: line breaks and the other control characters
// of an error text (which may echo input) are written as escapes, and so are
// the Unicode line and paragraph separators, which some line readers split at.
// Inside the JSON of an "OK" line the same escapes are valid JSON.
std::string one_line(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Writes `line`, made one line, and its line feed.
void print_line(std::string_view line)
{
    std::string text = one_line(line);
    text.push_back('\n');
    std::lock_guard lock(output_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The error text inside a failure reply (a JSON string), or the reply as it came.
std::string reply_text(bool ok, const std::string& json_text)
{
    if (ok)
        return json_text;
    auto parsed = parse_json_strict(json_text);
    if (parsed.ok() && parsed->value.is_string())
        return parsed->value.get<std::string>();
    return json_text;
}

// Stops the engine before the harness ends, as the window's exit hook does,
// waiting at most two seconds: a recognition call in flight is not awaited (its
// job is re-queued at the next start), and the engine also ends by itself when
// its input closes with this process.
void stop_engine_before_exit(const std::shared_ptr<AppHandle>& app)
{
    auto stopped = std::make_shared<Notify>();
    spawn_task([app, stopped] {
        stop_engine_on_exit(app);
        stopped->notify();
    });
    stopped->wait_until(Clock::now() + std::chrono::seconds(2));
}

class CliAppHandle final : public AppHandle {
public:
    CliAppHandle(std::vector<std::string> arguments, Mode mode)
        : AppHandle(std::move(arguments), program_resource_dir())
        , m_mode(mode)
    {
    }

    std::string program_label() const override
    {
        return m_mode == Mode::Serve ? "kelpa-ocr-cli serve" : "kelpa-ocr-cli invoke";
    }

    Result<void> restart() override
    {
        print_line("RESTART");
        if (m_mode == Mode::Serve)
            return AppHandle::restart();
        // One command per run: the new data directory shows in the next run.
        stop_engine_before_exit(shared_from_this());
        exit(0);
        return {};
    }

private:
    Mode m_mode;
};

// SIGINT and SIGTERM are written into this pipe, which the serve loop polls.
int signal_pipe[2] { -1, -1 };
std::atomic<bool> signalled { false };

void on_signal(int)
{
    signalled.store(true);
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

bool install_signal_handlers()
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

struct PendingReply {
    std::mutex mutex;
    std::condition_variable cv;
    bool done { false };
    bool ok { false };
    std::string json_text;
};

// Dispatches one command and waits for its answer; none when a signal came first.
std::optional<std::pair<bool, std::string>> run_one(const CommandTable& table, const std::shared_ptr<AppHandle>& app,
    std::string_view name, Json args)
{
    auto pending = std::make_shared<PendingReply>();
    dispatch_command(table, app, name, std::move(args), [pending](bool ok, std::string json_text) {
        {
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->ok = ok;
            pending->json_text = std::move(json_text);
        }
        pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mutex);
    while (!pending->done) {
        if (signalled.load())
            return std::nullopt;
        pending->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    return std::make_pair(pending->ok, pending->json_text);
}

std::string answer_line(bool ok, const std::string& json_text)
{
    return (ok ? "OK " : "ERR ") + reply_text(ok, json_text);
}

// Standard input, line by line, without taking any byte beyond the line from
// the descriptor: a restart hands the descriptor on to the new process, which
// reads on from the next line. The waiting bytes are looked at before they are
// taken (a pipe through tee(2) into a pipe of our own, a file by its offset, a
// socket with MSG_PEEK), then exactly the line's bytes are taken: a few calls
// per line, or per 64 KiB of a long one, where reading a byte at a time took
// two calls per byte. Anything else (a terminal gives one line per read
// anyway) is read in blocks, and what follows a line waits here for the next.
class InputLines {
public:
    InputLines()
    {
        struct stat status {};
        if (::fstat(STDIN_FILENO, &status) == 0) {
            if (S_ISFIFO(status.st_mode) && ::pipe2(m_copy, O_CLOEXEC | O_NONBLOCK) == 0)
                m_kind = Kind::Pipe;
            else if (S_ISREG(status.st_mode))
                m_kind = Kind::File;
            else if (S_ISSOCK(status.st_mode))
                m_kind = Kind::Socket;
        }
    }
    ~InputLines()
    {
        for (int fd : m_copy) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // The next line without its line feed; none at the end of input or on a signal.
    std::optional<std::string> next()
    {
        std::string line;
        for (;;) {
            if (waiting().empty()) {
                auto seen = look();
                if (!seen)
                    return std::nullopt;
                if (*seen == 0)
                    return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
            }
            auto bytes = waiting();
            auto end = bytes.find('\n');
            size_t count = end == std::string_view::npos ? bytes.size() : end + 1;
            line.append(bytes.substr(0, end == std::string_view::npos ? count : end));
            if (!take(count))
                return std::nullopt;
            if (end != std::string_view::npos)
                return line;
        }
    }

private:
    enum class Kind { Pipe, File, Socket, Other };
    static constexpr size_t block = 64 * 1024;

    // The bytes looked at and not taken yet.
    std::string_view waiting() const { return std::string_view(m_waiting).substr(m_taken); }

    // Waits for input and fills `m_waiting` with what is there, taking from the
    // descriptor only for `Other`. Answers how many bytes, 0 at the end of
    // input, none on a signal or an error.
    std::optional<size_t> look()
    {
        char buffer[block];
        for (;;) {
            pollfd fds[2] { { STDIN_FILENO, POLLIN, 0 }, { signal_pipe[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return std::nullopt;
            }
            if (signalled.load())
                return std::nullopt;
            ssize_t n = -1;
            switch (m_kind) {
            case Kind::Pipe:
                n = ::tee(STDIN_FILENO, m_copy[1], block, SPLICE_F_NONBLOCK);
                if (n < 0 && errno == EINVAL) {
                    m_kind = Kind::Other; // a pipe that cannot be copied
                    continue;
                }
                if (n > 0)
                    n = read_all(m_copy[0], buffer, static_cast<size_t>(n));
                break;
            case Kind::File: {
                off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
                n = at < 0 ? -1 : ::pread(STDIN_FILENO, buffer, block, at);
                break;
            }
            case Kind::Socket:
                n = ::recv(STDIN_FILENO, buffer, block, MSG_PEEK);
                break;
            case Kind::Other:
                n = ::read(STDIN_FILENO, buffer, block);
                break;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                return std::nullopt;
            m_waiting.assign(buffer, static_cast<size_t>(n));
            m_taken = 0;
            return static_cast<size_t>(n);
        }
    }

    // Takes the first `count` waiting bytes from the descriptor too.
    bool take(size_t count)
    {
        bool taken = true;
        switch (m_kind) {
        case Kind::Pipe:
        case Kind::Socket: {
            char buffer[block];
            taken = read_all(STDIN_FILENO, buffer, count) == static_cast<ssize_t>(count);
            break;
        }
        case Kind::File:
            taken = ::lseek(STDIN_FILENO, static_cast<off_t>(count), SEEK_CUR) >= 0;
            break;
        case Kind::Other:
            break;
        }
        m_taken += count;
        return taken;
    }

    // Reads exactly `count` bytes that are known to be there.
    static ssize_t read_all(int fd, char* buffer, size_t count)
    {
        size_t done = 0;
        while (done < count) {
            ssize_t n = ::read(fd, buffer + done, count - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    Kind m_kind { Kind::Other };
    int m_copy[2] { -1, -1 };
    std::string m_waiting;
    size_t m_taken { 0 };
};

int serve(const CommandTable& table, const std::shared_ptr<AppHandle>& app)
{
    InputLines input;
    while (auto line = input.next()) {
        auto text = trim_unicode(*line);
        if (text.empty())
            continue;
        auto parsed = parse_json_strict(text);
        if (!parsed.ok()) {
            print_line("ERR invalid command line: " + parsed.error());
            continue;
        }
        auto const& request = parsed->value;
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            print_line("ERR a command line is an object {\"cmd\": NAME, \"args\": {...}}");
            continue;
        }
        Json args = request.contains("args") ? request["args"] : Json::object();
        auto reply = run_one(table, app, request["cmd"].get<std::string>(), std::move(args));
        if (!reply)
            break;
        print_line(answer_line(reply->first, reply->second));
    }
    stop_engine_before_exit(app);
    return 0;
}

constexpr std::string_view usage_text = "usage: kelpa-ocr-cli invoke NAME [JSON]\n"
                                        "       kelpa-ocr-cli serve\n"
                                        "       kelpa-ocr-cli --help | --version\n";

constexpr std::string_view help_text = R"(
Runs the back end of Kelpa OCR without its window.

  invoke NAME [JSON]  run one command with its JSON object of arguments and
                      print its answer as the last line: "OK <json>" (status 0)
                      or "ERR <text>" (status 1)
  serve               start the job worker and the HTTP API and answer one
                      command per line on standard input, {"cmd": NAME,
                      "args": {...}}, until the input ends or SIGINT/SIGTERM
  --help              show this help and exit
  --version           show the version and exit

The data directory is the window's (KELPA_OCR_DATA_DIR, the saved choice, or
$XDG_DATA_HOME/org.kelpa.ocr); a data directory another Kelpa OCR program uses
is refused. See kelpa-ocr-cli(1).
)";

int usage()
{
    std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return 2;
}

int help()
{
    std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
    std::fwrite(help_text.data(), 1, help_text.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ignore_sigpipe();
    std::vector<std::string> arguments(argv, argv + argc);
    if (argc < 2)
        return usage();
    std::string command = arguments[1];
    if (argc == 2 && (command == "--help" || command == "-h"))
        return help();
    if (argc == 2 && command == "--version") {
        std::printf("kelpa-ocr-cli %s\n", std::string(app_version).c_str());
        return 0;
    }
    Mode mode;
    if (command == "invoke" && (argc == 3 || argc == 4))
        mode = Mode::Invoke;
    else if (command == "serve" && argc == 2)
        mode = Mode::Serve;
    else
        return usage();

    Json invoke_args = Json::object();
    if (mode == Mode::Invoke && argc == 4) {
        auto parsed = parse_json_strict(arguments[3]);
        if (!parsed.ok()) {
            print_line("ERR invalid JSON arguments: " + parsed.error());
            return 1;
        }
        invoke_args = std::move(parsed->value);
    }
    if (mode == Mode::Serve && !install_signal_handlers()) {
        print_line("ERR cannot install the signal handlers");
        return 1;
    }

    init_logging();
    auto table = build_command_table();
    if (!table.ok()) {
        print_line("ERR " + table.error());
        return 1;
    }
    auto app = std::make_shared<CliAppHandle>(arguments, mode);
    if (auto setup = setup_app(app); !setup.ok()) {
        print_line("ERR " + setup.error());
        return 1;
    }

    if (mode == Mode::Serve) {
        int code = serve(**table, app);
        app->exit(code);
        return code;
    }

    auto reply = run_one(**table, app, arguments[2], std::move(invoke_args));
    // Events of tasks still running must not come after the answer line.
    set_log_filter("off");
    print_line(answer_line(reply->first, reply->second));
    stop_engine_before_exit(app);
    int code = reply->first ? 0 : 1;
    app->exit(code);
    return code;
}
