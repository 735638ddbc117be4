// The local HTTP API of `kelpa-ocr-cli serve` under load, with the stand-in
// engine bench/http_bench_engine.py, in a fresh data folder:
//
//   http_bench --cli PATH keepalive [--clients 16] [--seconds 10]
//       Clients that each keep one connection and send requests one after
//       another: requests per second, p50 and p99, for a small GET answer and a
//       small JSON POST.
//   http_bench --cli PATH slow [--slow 1000] [--seconds 60] [--server-nofile 1024]
//       Half the slow clients send a body one byte every 3 s, half read a large
//       download 1 KB every 2 s (both connect anew whenever they are closed),
//       while a normal client sends one request every 200 ms: the share of its
//       requests served, its p50 and p99, and how long slow readers stayed.
//   http_bench --cli PATH memory [--requests 128]
//       That many POST /api/ocr of the largest body at once: the server's peak
//       resident memory, and what stays 1, 10 and 60 s after the last answer.
//
// `--cli` may name another build's kelpa-ocr-cli (a before and after). Loopback
// only; every loop is bounded in time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The environment of this process, which Server copies entry by entry, filters and extends for the
// kelpa-ocr-cli it starts.
extern char** environ;

namespace {

std::string bench_dir() { return KELPA_HTTP_BENCH_DIR; }

uint16_t free_port() { return kelpa::testing::free_loopback_port(); }

// Answers the connected socket, or a negative value that callers must test. TCP_NODELAY matters
// most to the slow bodies: without it the kernel may hold back their single bytes to join them
// with later ones.
int connect_to(uint16_t port, int receive_buffer = 0)
{
    int fd = kelpa::testing::connect_loopback(port, receive_buffer);
    int yes = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    return fd;
}

// send may take only part of the bytes, so the view shrinks by what went out until nothing is
// left. False means that the connection is of no more use, as some of the bytes may already have
// gone. MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

struct Answer {
    int status { 0 };
    std::string body;
    // The server announced that it ends the connection after this answer, so a keep-alive client
    // has to connect again before its next request.
    bool closes { false };
};

// Reads one answer (Content-Length framed) within `wait`; none on a timeout or a closed connection.
std::optional<Answer> read_answer(int fd, std::string& buffer, std::chrono::milliseconds wait)
{
    // One deadline for the whole answer, not one per read: a server that trickles bytes cannot
    // stretch the wait. `buffer` belongs to the connection and outlives the call, since bytes
    // after this answer are the start of the next one.
    auto deadline = Clock::now() + wait;
    while (true) {
        // The buffer is looked at before the clock and the socket, so an answer that is already
        // complete is returned without waiting.
        auto head_end = buffer.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto head = buffer.substr(0, head_end);
            size_t length = 0;
            // Header names may come in any case. Lowering works byte for byte, so an offset found
            // in `lower` is also right in `head`. Without a Content-Length the length stays 0 and
            // the body counts as empty.
            auto lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 15));
            // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 100 and a
            // length of 50, 154 bytes must be there; with fewer the loop reads on and parses the
            // head again.
            if (buffer.size() >= head_end + 4 + length) {
                Answer answer;
                // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
                // 200.
                answer.status = std::atoi(head.c_str() + 9);
                answer.body = buffer.substr(head_end + 4, length);
                answer.closes = lower.find("connection: close") != std::string::npos;
                // Removes just this answer, so that the next call on the connection starts at a
                // status line.
                buffer.erase(0, head_end + 4 + length);
                return answer;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd fds { fd, POLLIN, 0 };
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to give up.
        if (::poll(&fds, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[65536];
        auto n = ::recv(fd, chunk, sizeof(chunk), 0);
        // 0 is an orderly close by the server. An answer that is only partly in the buffer is
        // given up with it.
        if (n <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

// One request on a connection of its own, closed afterwards whatever the outcome. The caller gets
// the same empty result for a failed connect, a failed send, a timeout and a connection closed too
// early.
std::optional<Answer> exchange(uint16_t port, const std::string& request, std::chrono::milliseconds wait = 30s)
{
    int fd = connect_to(port);
    if (fd < 0)
        return std::nullopt;
    std::string buffer;
    std::optional<Answer> answer;
    if (send_all(fd, request))
        answer = read_answer(fd, buffer, wait);
    ::close(fd);
    return answer;
}

std::string host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// `close` suits exchange, which drops its connection after one answer; keepalive passes false so
// that the connection can carry the next request.
std::string post_json(uint16_t port, const std::string& path, const std::string& body, bool close = true)
{
    return "POST " + path + " HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// The text of a JSON string value of `key` in a flat answer (enough for ids and links).
std::string json_text(const std::string& json, const std::string& key)
{
    // Matches only compact JSON, with no space after the colon. For the key `data` the pattern
    // `"data":"` has 8 characters, the key's 4 plus 4, which is what is added to reach the value.
    // The value ends at the next quote, so an escaped quote would cut it short.
    auto at = json.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return {};
    at += key.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

// Reads a line such as "VmRSS:   20480 kB" from /proc: stol skips the blanks and stops before the
// unit, giving 20480. The answer is -1 once the process has gone or when the field is not listed.
long resident_kib(pid_t pid, const char* field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field))
            return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// The peer ports of the TCP connections that process `pid` holds open.
std::vector<int> held_peer_ports(pid_t pid)
{
    // A socket among the descriptors is a link reading "socket:[12345]". Dropping the 8 characters
    // in front and the bracket at the end leaves "12345", the inode that ties the descriptor to
    // its row in the kernel's TCP table.
    std::vector<std::string> inodes;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(entry.path(), ec).string();
        if (target.starts_with("socket:["))
            inodes.push_back(target.substr(8, target.size() - 9));
    }
    // Sorted as text, not as numbers, which is the order the binary_search below needs because it
    // looks up the inode as text too.
    std::sort(inodes.begin(), inodes.end());
    std::vector<int> ports;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        char local[64], remote[64];
        unsigned long inode = 0;
        // Skips the columns between the addresses and the inode; only the three stored fields
        // count towards the result, hence the comparison with 3.
        if (std::sscanf(line.c_str(), "%*d: %63s %63s %*x %*s %*s %*s %*d %*d %lu", local, remote, &inode) != 3)
            continue;
        if (std::binary_search(inodes.begin(), inodes.end(), std::to_string(inode))) {
            auto colon = std::strchr(remote, ':');
            // The table writes ports in hexadecimal: a remote address ending in ":1F90" is port
            // 8080. The server's remote port is the client's local port, which is how slow
            // recognises its own connections.
            if (colon)
                ports.push_back(static_cast<int>(std::strtol(colon + 1, nullptr, 16)));
        }
    }
    // slow looks up its clients with binary_search, so the result has to be sorted.
    std::sort(ports.begin(), ports.end());
    return ports;
}

int local_port(int fd)
{
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Takes a copy because it sorts, so the caller's order stays as it was. The index is the share of
// the count, rounded down: of 4 values, 0.5 picks index 2, the third smallest. The min keeps a
// share of 1 inside the list, and an empty list gives 0.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// `kelpa-ocr-cli serve` in a fresh data folder with the stand-in engine.
class Server {
public:
    // Returns only after the server has answered a request with 200, so a scenario can send at
    // once. If the process cannot be started or does not answer, the whole benchmark ends with
    // status 1.
    Server(const std::string& cli, uint16_t port, int pages = 400)
        : m_port(port)
    {
        char pattern[] = "/tmp/kelpa-http-bench-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        // The server's standard input is a pipe on which nothing is written. Holding the write end
        // open keeps the server from seeing end of file. O_CLOEXEC keeps the pipe's own
        // descriptors out of the child, so that closing m_stdin later really closes the last write
        // end.
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            std::abort();
        m_stdin = in[1];
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // The caller's own settings are left out, so that they cannot change the measurement
            // or stand beside the values added below.
            if (!entry.starts_with("KELPA_OCR_") && !entry.starts_with("XDG_DATA_HOME="))
                env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + m_dir + "/xdg");
        env.push_back("KELPA_OCR_API_PORT=" + std::to_string(port));
        env.push_back("KELPA_OCR_PYTHON=" + bench_dir() + "/http_bench_engine.py");
        env.push_back("KELPA_OCR_WORKERS=0");
        env.push_back("SPDLOG_LEVEL=warn");
        env.push_back("HTTP_BENCH_PAGES=" + std::to_string(pages));
        // Built only after `env` is complete: these are pointers into its strings, and a later
        // push_back could move them.
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string log = m_dir + "/serve.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy on descriptor 0 does not inherit O_CLOEXEC and so survives the exec. Errors go
        // to the same log as the output, which is why descriptor 2 is copied from 1 after the log
        // has been opened.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string serve = "serve";
        char* argv[] = { const_cast<char*>(cli.c_str()), serve.data(), nullptr };
        if (posix_spawn(&m_pid, cli.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", cli.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        // A refused connection fails at once, so the pause is what gives the server time: 200
        // tries with 50 ms between them make at least 10 s.
        for (int i = 0; i < 200; ++i) {
            auto answer = exchange(port, "GET /api/doc/get_options HTTP/1.1\r\n" + host(port) + "Connection: close\r\n\r\n", 1s);
            if (answer && answer->status == 200)
                return;
            std::this_thread::sleep_for(50ms);
        }
        std::fprintf(stderr, "the server did not answer; see %s\n", log.c_str());
        std::exit(1);
    }
    // Waits for the process to end before removing its folder, so that the server is not still
    // writing there. The wait itself has no time limit.
    ~Server()
    {
        ::close(m_stdin);
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    pid_t pid() const { return m_pid; }
    uint16_t port() const { return m_port; }

private:
    uint16_t m_port;
    pid_t m_pid { -1 };
    int m_stdin { -1 };
    std::string m_dir;
};

// A finished job of the stand-in engine's pages; answers the path of a large download of it.
std::string large_download(uint16_t port)
{
    std::string boundary = "bench-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.pdf\"\r\n\r\n%PDF-bench\r\n--"
        + boundary + "--\r\n";
    auto uploaded = exchange(port, "POST /api/doc/upload HTTP/1.1\r\n" + host(port) + "Content-Type: multipart/form-data; boundary="
            + boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // The id that the later requests name. An answer without it ends the benchmark, since there
    // would be nothing to download.
    auto id = uploaded ? json_text(uploaded->body, "data") : "";
    if (id.empty()) {
        std::fprintf(stderr, "upload failed\n");
        std::exit(1);
    }
    // Asks for the job's state every 100 ms, at most 600 times, which is about a minute plus the
    // time of the requests.
    for (int i = 0; i < 600; ++i) {
        auto result = exchange(port, post_json(port, "/api/doc/result", "{\"id\":\"" + id + "\"}"));
        if (result && result->body.find("\"is_done\":true") != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    auto download = exchange(port, post_json(port, "/api/doc/download", "{\"id\":\"" + id + "\",\"file_types\":[\"jsonl\",\"txt\",\"csv\",\"md\"]}"));
    auto link = download ? json_text(download->body, "data") : "";
    auto path = link.substr(link.find("/api/"));
    // Fetched once at full speed to print its size, which shows how much a slow reader is asked to
    // take.
    auto file = exchange(port, "GET " + path + " HTTP/1.1\r\n" + host(port) + "Connection: close\r\n\r\n");
    std::printf("large download: %zu bytes\n", file ? file->body.size() : 0);
    return path;
}

// Runs the two requests one after the other against the same server. Each client thread owns its
// connection, buffer and latencies, and takes the lock only once at its end, so that the clients
// do not slow each other down while measuring.
void keepalive(const std::string& cli, int clients, int seconds)
{
    Server server(cli, free_port());
    auto port = server.port();
    struct Row {
        const char* label;
        std::string request;
    };
    // Neither request asks for the connection to be closed, which in HTTP/1.1 means that it stays
    // open.
    const Row rows[] = {
        { "GET /api/doc/get_options", "GET /api/doc/get_options HTTP/1.1\r\n" + host(port) + "\r\n" },
        { "POST /api/doc/result", post_json(port, "/api/doc/result", R"({"id":"job_none"})", false) },
    };
    std::printf("%d keep-alive clients, %d s each row\n", clients, seconds);
    std::printf("%-26s %12s %10s %10s %10s\n", "request", "requests/s", "p50 ms", "p99 ms", "failed");
    for (auto const& row : rows) {
        std::mutex mutex;
        std::vector<double> latencies;
        std::atomic<long> failed { 0 };
        auto until = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                std::vector<double> own;
                int fd = connect_to(port);
                std::string buffer;
                while (Clock::now() < until) {
                    if (fd < 0) {
                        fd = connect_to(port);
                        // Bytes left from the old connection, such as half an answer after a
                        // timeout, would otherwise be read as the start of the new one's first
                        // answer.
                        buffer.clear();
                        // Goes back to the clock, so that a server that no longer accepts
                        // connections cannot keep the thread past its end time.
                        continue;
                    }
                    // The clock starts after connecting, so the latency covers the request and its
                    // answer but not the cost of a new connection.
                    auto started = Clock::now();
                    auto answer = send_all(fd, row.request) ? read_answer(fd, buffer, 10s) : std::nullopt;
                    // Anything but 200 counts as failed and gives no latency. The connection is
                    // dropped too, because after a timeout a late answer could be taken for that
                    // of the next request.
                    if (!answer || answer->status != 200) {
                        ++failed;
                        ::close(fd);
                        fd = -1;
                        continue;
                    }
                    own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
                    if (answer->closes) {
                        ::close(fd);
                        fd = -1;
                    }
                }
                if (fd >= 0)
                    ::close(fd);
                std::lock_guard lock(mutex);
                latencies.insert(latencies.end(), own.begin(), own.end());
            });
        }
        for (auto& thread : threads)
            thread.join();
        // Divides by the requested time, not the time taken: a request begun just before the end
        // may finish after it and still counts.
        std::printf("%-26s %12.0f %10.3f %10.3f %10ld\n", row.label, static_cast<double>(latencies.size()) / seconds,
            percentile(latencies, 0.5), percentile(latencies, 0.99), failed.load());
    }
}

// Three parties share the run: the slow clients, all driven by one thread, the normal client on
// the calling thread, and the server. What the slow thread changes (`clients`, `reader_holds`,
// `reconnects`) is touched here only before it starts and after it is joined, so it needs no lock;
// only `stop` is atomic.
void slow(const std::string& cli, int count, int seconds, int server_nofile)
{
    // A download far larger than the sockets hold, so that its reader keeps the answer waiting.
    Server server(cli, free_port(), 2000);
    auto port = server.port();
    auto download = large_download(port);
    // Lowered on the running process, after the download has been prepared, so that the
    // preparation is not short of descriptors. With 0 the server keeps the limit it inherited from
    // this process.
    if (server_nofile > 0) {
        rlimit limit { static_cast<rlim_t>(server_nofile), static_cast<rlim_t>(server_nofile) };
        ::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr);
    }

    struct Slow {
        int fd { -1 };
        bool reader { false };
        Clock::time_point since {};
        // When the client next reads or sends, counted from its last action.
        Clock::time_point next {};
        // Our local port of this connection, to be found among the server's peer ports.
        int port { -1 };
        bool released { false }; // the server holds this connection no more
    };
    std::vector<Slow> clients(static_cast<size_t>(count));
    // Announces 100000 bytes but sends none yet. At one byte every 3 s the body would take more
    // than 83 hours, so a run of the default length does not complete it.
    std::string body_head = "POST /api/doc/result HTTP/1.1\r\n" + host(port) + "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    std::string read_request = "GET " + download + " HTTP/1.1\r\n" + host(port) + "\r\n";
    // How long the server held each slow reader's connection.
    std::vector<double> reader_holds;
    long reconnects = 0;
    auto open = [&](Slow& client) {
        // Readers ask for a small receive buffer, so that little of the download fits on our side
        // and the rest has to wait at the server.
        client.fd = connect_to(port, client.reader ? 4096 : 0);
        client.since = Clock::now();
        client.next = client.since + (client.reader ? 2s : 3s);
        client.released = false;
        client.port = client.fd >= 0 ? local_port(client.fd) : -1;
        if (client.fd >= 0)
            send_all(client.fd, client.reader ? read_request : body_head);
    };
    for (size_t i = 0; i < clients.size(); ++i) {
        // Odd positions read, even ones send. Of 5 clients 2 are readers and 3 are bodies, which
        // matches the count / 2 and count - count / 2 printed at the end.
        clients[i].reader = i % 2 == 1;
        open(clients[i]);
    }

    std::atomic<bool> stop { false };
    std::thread slow_thread([&] {
        auto next_look = Clock::now() + 1s;
        while (!stop) {
            auto now = Clock::now();
            if (now >= next_look) {
                next_look = now + 1s;
                // Asks the kernel which connections the server still holds. A reader cannot tell
                // from its own socket: the end of the stream comes behind the data it has not read
                // yet, and at 1 KB every 2 s that can be much later.
                auto held = held_peer_ports(server.pid());
                for (auto& client : clients) {
                    // A connection younger than 1 s is passed over, as the server may not have
                    // accepted it yet and it would look released.
                    if (client.reader && client.fd >= 0 && !client.released && now - client.since > 1s
                        && !std::binary_search(held.begin(), held.end(), client.port)) {
                        client.released = true;
                        reader_holds.push_back(std::chrono::duration<double>(now - client.since).count());
                    }
                }
            }
            // One entry for each client in the same order, so that the index fits both lists; poll
            // ignores an entry with a negative descriptor. Readers ask for no events, since
            // waiting data is normal for them, but hang-ups and errors are reported anyway. The
            // timeout of 0 only looks; the sleep at the end of the loop sets the pace.
            std::vector<pollfd> fds;
            for (auto const& client : clients)
                fds.push_back({ client.fd, static_cast<short>(client.reader ? 0 : POLLIN), 0 });
            ::poll(fds.data(), fds.size(), 0);
            for (size_t i = 0; i < clients.size(); ++i) {
                auto& client = clients[i];
                bool closed = client.fd < 0 || (fds[i].revents & (POLLHUP | POLLERR));
                // A slow body that got any answer was refused or cut: it starts again.
                if (!closed && !client.reader && (fds[i].revents & POLLIN))
                    closed = true;
                if (!closed && now >= client.next) {
                    if (client.reader) {
                        char chunk[1024];
                        auto n = ::recv(client.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                        // EAGAIN means that no data has arrived yet and the connection is still
                        // open.
                        closed = n == 0 || (n < 0 && errno != EAGAIN);
                        client.next = now + 2s;
                    } else {
                        // A space is allowed before a JSON value, so the body so far is not yet
                        // wrong JSON.
                        closed = ::send(client.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
                        client.next = now + 3s;
                    }
                }
                if (closed) {
                    if (client.fd >= 0) {
                        // A release seen through /proc has already been recorded, and with an
                        // earlier time; without this test the same connection would be counted
                        // twice.
                        if (client.reader && !client.released)
                            reader_holds.push_back(std::chrono::duration<double>(now - client.since).count());
                        ::close(client.fd);
                    }
                    ++reconnects;
                    open(client);
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    // Lets the slow clients take hold before the normal client's requests are counted.
    std::this_thread::sleep_for(3s);
    long sent = 0, served = 0;
    std::map<int, long> statuses;
    std::vector<double> latencies;
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        ++sent;
        auto started = Clock::now();
        auto answer = exchange(port, "GET /api/doc/get_options HTTP/1.1\r\n" + host(port) + "Connection: close\r\n\r\n", 5s);
        // Status 0 stands for no answer within 5 s or no connection, and is printed as "none".
        ++statuses[answer ? answer->status : 0];
        if (answer && answer->status == 200) {
            ++served;
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        }
        // The pause follows each answer, so 60 s give somewhat fewer than 300 requests, and far
        // fewer when the answers are slow.
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    slow_thread.join();
    double longest = 0;
    long still_held = 0;
    // Readers that the server still holds count towards the longest time but not the median,
    // because their holds have not ended.
    for (auto const& client : clients) {
        if (client.reader && client.fd >= 0 && !client.released) {
            longest = std::max(longest, std::chrono::duration<double>(Clock::now() - client.since).count());
            ++still_held;
        }
        if (client.fd >= 0)
            ::close(client.fd);
    }
    for (double hold : reader_holds)
        longest = std::max(longest, hold);
    std::printf("%d slow clients (%d slow bodies, %d slow readers) for %d s, server descriptors %d\n", count, count - count / 2,
        count / 2, seconds, server_nofile);
    std::printf("normal client: %ld of %ld requests served (%.1f %%), p50 %.2f ms, p99 %.2f ms; answers:", served, sent,
        100.0 * static_cast<double>(served) / static_cast<double>(std::max(sent, 1L)), percentile(latencies, 0.5),
        percentile(latencies, 0.99));
    for (auto const& [status, n] : statuses)
        std::printf(" %s %ld", status == 0 ? "none" : std::to_string(status).c_str(), n);
    std::printf("\nslow clients connected anew %ld times; the server held a slow reader's connection at most %.1f s "
                "(median of those it let go %.1f s; %ld still held at the end)\n",
        reconnects, longest, percentile(reader_holds, 0.5), still_held);
}

void memory(const std::string& cli, int requests)
{
    Server server(cli, free_port());
    auto port = server.port();
    // The largest body: Base64 of an image just under the 2 MiB limit.
    std::string image(1'572'000, '\0');
    // A fixed seed gives the same bytes in every run, so two builds are measured with the same
    // body.
    std::mt19937 random(7);
    for (auto& c : image)
        c = static_cast<char>(random());
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    // 1572000 is a multiple of 3, so `i + 2` stays inside the image and no padding is needed. The
    // text has 2096000 characters, just below the 2097152 of 2 MiB.
    for (size_t i = 0; i < image.size(); i += 3) {
        // The step through unsigned char keeps bytes from 128 up from being widened as negative
        // numbers, which would set the bits of their neighbours.
        uint32_t bits = static_cast<uint32_t>(static_cast<unsigned char>(image[i])) << 16
            | static_cast<uint32_t>(static_cast<unsigned char>(image[i + 1])) << 8 | static_cast<unsigned char>(image[i + 2]);
        // Takes the 24 bits six at a time from the top: the bytes of "Man" become "TWFu".
        for (int k = 3; k >= 0; --k)
            base64.push_back(alphabet[(bits >> (6 * k)) & 63]);
    }
    auto request = post_json(port, "/api/ocr", "{\"base64\":\"" + base64 + "\"}");
    std::printf("%d requests of %zu bytes each at once\n", requests, request.size());
    long before = resident_kib(server.pid());
    std::atomic<long> peak { before };
    std::atomic<bool> sampling { true };
    std::thread sampler([&] {
        while (sampling) {
            // Only this thread writes `peak`, so reading and then storing it loses nothing.
            peak = std::max(peak.load(), resident_kib(server.pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<int> answered { 0 };
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (int i = 0; i < requests; ++i) {
        threads.emplace_back([&] {
            // All threads send the one `request` by reference instead of holding copies of 2 MB
            // each.
            auto answer = exchange(port, request, 600s);
            if (answer && answer->status == 200)
                ++answered;
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto took = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("answered %d of %d in %.1f s\n", answered.load(), requests, took);
    // Sampling every 10 ms can miss a short peak. The high-water mark is kept by the kernel and
    // misses none, but it covers the server's whole life, including its start.
    std::printf("resident before %ld MiB, peak %ld MiB (high-water mark %ld MiB)\n", before / 1024, peak.load() / 1024,
        resident_kib(server.pid(), "VmHWM:") / 1024);
    for (int wait : { 1, 10, 60 }) {
        static int waited = 0;
        // The times count from the last answer, so each sleep is only the difference: 1, 9 and 50
        // s.
        std::this_thread::sleep_for(std::chrono::seconds(wait - waited));
        waited = wait;
        std::printf("resident %2d s after the last answer: %ld MiB\n", wait, resident_kib(server.pid()) / 1024);
    }
    sampling = false;
    sampler.join();
}

int usage()
{
    std::fputs("usage: http_bench --cli PATH keepalive [--clients 16] [--seconds 10]\n"
               "       http_bench --cli PATH slow [--slow 1000] [--seconds 60] [--server-nofile 1024]\n"
               "       http_bench --cli PATH memory [--requests 128]\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    // Room for a thousand clients of our own.
    rlimit own {};
    ::getrlimit(RLIMIT_NOFILE, &own);
    // The server inherits this limit when it is started; in the slow scenario --server-nofile then
    // replaces it there.
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);

    std::string cli, scenario;
    // The keys are also the list of accepted number options. 0 for --seconds means that the
    // scenario's own default applies, 10 s for keepalive and 60 s for slow.
    std::map<std::string, int> numbers { { "--clients", 16 }, { "--seconds", 0 }, { "--slow", 1000 }, { "--server-nofile", 1024 },
        { "--requests", 128 } };
    // Options and the scenario may come in any order. An unknown option, an option without its
    // value or a second plain word leads to the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else if (numbers.contains(argument) && i + 1 < argc)
            numbers[argument] = std::atoi(argv[++i]);
        else if (scenario.empty() && !argument.starts_with("--"))
            scenario = argument;
        else
            return usage();
    }
    if (cli.empty())
        return usage();
    if (scenario == "keepalive")
        keepalive(cli, numbers["--clients"], numbers["--seconds"] ? numbers["--seconds"] : 10);
    else if (scenario == "slow")
        slow(cli, numbers["--slow"], numbers["--seconds"] ? numbers["--seconds"] : 60, numbers["--server-nofile"]);
    else if (scenario == "memory")
        memory(cli, numbers["--requests"]);
    else
        return usage();
    return 0;
}
