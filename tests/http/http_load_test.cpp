// The API of the running application (`kelpa-ocr-cli serve`) under hostile
// load: slow clients by the thousand under the usual descriptor limit, little
// memory for threads, and very few descriptors.

#include "http_test_support.h"
#include "runner/serve_process.h"

#include <poll.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>

namespace kelpa {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::host_line;
using testing::options_request;
using testing::ServeProcess;
using testing::TempDir;


uint16_t free_port() { return testing::free_loopback_port(); }

bool answered(uint16_t port) { return testing::raw_exchange(port, options_request(port)).starts_with("HTTP/1.1 200 OK"); }

bool wait_until_answered(uint16_t port, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (answered(port))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class Application {
public:
    explicit Application(uint16_t port, int pages = 1, double seconds_per_page = 0)
    {
        fs::create_directories(engine_dir());
        Json behaviour = { { "pages", pages } };
        if (seconds_per_page > 0)
            behaviour["sleep"] = { { "ocr.page", seconds_per_page } };
        std::ofstream(engine_dir() / "behaviour.json") << behaviour.dump();
        serve.emplace(std::map<std::string, std::string> {
            { "XDG_DATA_HOME", (temp.path() / "xdg").native() },
            { "KELPA_OCR_DATA_DIR", "" },
            { "KELPA_OCR_JOB_TTL_HOURS", "" },
            { "KELPA_OCR_API_PORT", std::to_string(port) },
            { "KELPA_OCR_PYTHON", stand_in_engine_script().native() },
            { "KELPA_FAKE_ENGINE_DIR", engine_dir().native() },
        });
    }
    fs::path engine_dir() const { return temp.path() / "engine"; }
    bool alive() const
    {
        std::ifstream stat("/proc/" + std::to_string(serve->pid()) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return stat && state != "Z";
    }

    TempDir temp;
    std::optional<ServeProcess> serve;
};

// Clients that each send one byte of a request head a second, and connect anew
// whenever the server closes them.
class SlowClients {
public:
    SlowClients(uint16_t port, size_t count)
        : m_port(port)
        , m_head(options_request(port))
    {
        for (size_t i = 0; i < count; ++i)
            m_clients.push_back({ connect_loopback(port), 0 });
        m_thread = std::thread([this] { run(); });
    }
    ~SlowClients()
    {
        m_stop = true;
        m_thread.join();
        for (auto const& client : m_clients)
            ::close(client.fd);
    }
    size_t reconnects() const { return m_reconnects; }

private:
    struct Client {
        int fd;
        size_t sent;
    };

    void run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds;
            for (auto const& client : m_clients)
                fds.push_back({ client.fd, POLLIN, 0 });
            ::poll(fds.data(), fds.size(), 0);
            for (size_t i = 0; i < m_clients.size(); ++i) {
                auto& client = m_clients[i];
                char byte = m_head[client.sent % m_head.size()];
                bool closed = client.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                    || ::send(client.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1;
                if (closed) {
                    if (client.fd >= 0)
                        ::close(client.fd);
                    client = { connect_loopback(m_port), 0 };
                    ++m_reconnects;
                } else {
                    ++client.sent;
                }
            }
            for (int i = 0; i < 10 && !m_stop; ++i)
                std::this_thread::sleep_for(100ms);
        }
    }

    uint16_t m_port;
    std::string m_head;
    std::vector<Client> m_clients;
    std::atomic<bool> m_stop { false };
    std::atomic<size_t> m_reconnects { 0 };
    std::thread m_thread;
};

TEST(HttpUnderLoad, SlowClientsStarveNeitherOtherRequestsNorARunningJob)
{
    rlimit own {};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < 4096)
        GTEST_SKIP() << "the test needs 4096 descriptors for its own clients";
    rlimit raised { 4096, own.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    auto port = free_port();
    Application app(port, 3, 1.0);
    rlimit usual { 1024, 1024 };
    ASSERT_EQ(::prlimit(app.serve->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
    ASSERT_TRUE(wait_until_answered(port, 20s));

    TempDir inputs;
    auto input = inputs.path() / "经文.pdf";
    std::ofstream(input) << "%PDF-fake";
    auto summary = app.serve->ok("submit_job", { { "args", Json::array({ input.native(), nullptr, "tibetan" }) } });
    ASSERT_TRUE(summary.contains("id")) << summary.dump();
    std::string id = summary["id"];

    size_t sent = 0, served = 0;
    {
        SlowClients slow(port, 1100);
        auto until = Clock::now() + 8s;
        while (Clock::now() < until) {
            ++sent;
            served += answered(port) ? 1 : 0;
            std::this_thread::sleep_for(50ms);
        }
        std::cout << "requests answered while 1100 slow clients were connected: " << served << " of " << sent
                  << " (slow clients connected anew " << slow.reconnects() << " times)" << std::endl;
    }
    // Starving shows as most requests refused. On a busy machine the server can
    // fall behind every connection at once for a moment, and a newcomer then gets
    // 503 by design (no peer is to blame): one such answer in fifty is allowed.
    EXPECT_GE(served * 50, sent * 49) << served << " of " << sent;

    // The job ran to its end meanwhile, and the commands still work.
    Json job;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        job = app.serve->ok("get_job", { { "id", id } });
        if (job.value("state", "") == "done" || job.value("state", "") == "failed")
            break;
    }
    EXPECT_EQ(job.value("state", ""), "done") << job.dump();
    EXPECT_TRUE(job["error"].is_null()) << job.dump();
    EXPECT_EQ(app.serve->ok("list_jobs", Json::object()).size(), 1u);
}

TEST(HttpUnderLoad, WithLittleMemoryForThreadsTheProgramLivesOn)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELPA_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KELPA_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer ends a program whose address-space limit refuses its allocator a mapping";
#endif
    auto port = free_port();
    Application app(port);
    ASSERT_TRUE(wait_until_answered(port, 20s));

    // Room for only a few more thread stacks in the program's address space.
    long mapped_kib = 0;
    std::ifstream status("/proc/" + std::to_string(app.serve->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:"))
            mapped_kib = std::stol(line.substr(7));
    }
    ASSERT_GT(mapped_kib, 0);
    rlim_t room = (static_cast<rlim_t>(mapped_kib) << 10) + (48u << 20);
    rlimit limit { room, room };
    ASSERT_EQ(::prlimit(app.serve->pid(), RLIMIT_AS, &limit, nullptr), 0);

    // 150 requests whose heads never end, and 150 whose handlers run on the task pool.
    std::vector<int> clients;
    std::string part = "GET /api/doc/get_options HTTP/1.1\r\n" + host_line(port);
    std::string body = R"({"id":"job_none"})";
    std::string whole = "POST /api/doc/result HTTP/1.1\r\n" + host_line(port)
        + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        auto const& sent = i % 2 ? part : whole;
        ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(app.alive());
    for (int fd : clients)
        ::close(fd);

    EXPECT_TRUE(wait_until_answered(port, 10s));
    auto info = app.serve->call("app_info", Json::object());
    ASSERT_TRUE(info && info->first);
    EXPECT_TRUE(app.alive());
}

TEST(HttpUnderLoad, AtAFewDescriptorsTheCapFollowsThem)
{
    auto port = free_port();
    Application app(port);
    ASSERT_TRUE(wait_until_answered(port, 20s));
    // Far fewer descriptors than the cap would otherwise allow.
    rlimit few { 48, 48 };
    ASSERT_EQ(::prlimit(app.serve->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

    // More idle connections than the program has descriptors for: it makes
    // room by closing the oldest, never running out, and serves a client.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = connect_loopback(port);
        if (fd >= 0)
            idle.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(wait_until_answered(port, 5s));
    // Its own work needs descriptors too: a job can still be made.
    TempDir inputs;
    auto input = inputs.path() / "a.pdf";
    std::ofstream(input) << "%PDF-fake";
    auto summary = app.serve->call("submit_job", { { "args", Json::array({ input.native(), nullptr, "tibetan" }) } });
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->first) << summary->second;
    for (int fd : idle)
        ::close(fd);
    EXPECT_TRUE(app.alive());
}

} // namespace
} // namespace kelpa
