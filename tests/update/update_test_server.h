#pragma once

// A loopback HTTP server for the updater's tests: each path answers through a
// handler the test sets, also while the server runs.

#include "support/scoped_environment.h"
#include "update/update.h"

#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelpa::testing {

// The manifest key and the package name's suffix of the processor the tests
// run on.
#if defined(__aarch64__)
inline constexpr std::string_view linux_target = "aarch64-unknown-linux-gnu";
inline constexpr std::string_view linux_package_suffix = "linux-aarch64.tar.gz";
inline constexpr std::string_view debian_package_suffix = "linux-aarch64.deb";
#else
inline constexpr std::string_view linux_target = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view linux_package_suffix = "linux-x64.tar.gz";
inline constexpr std::string_view debian_package_suffix = "linux-x64.deb";
#endif

class UpdateTestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Binds 127.0.0.1 on `port`, or on a free port when it is 0. `bound()`
    // says whether that worked.
    explicit UpdateTestServer(int port = 0)
    {
        auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            Handler handler;
            {
                std::lock_guard lock(m_mutex);
                ++m_hits[request.path];
                auto it = m_handlers.find(request.path);
                if (it != m_handlers.end())
                    handler = it->second;
            }
            if (handler)
                handler(request, response);
            else
                response.status = 404;
        };
        m_server.Get(".*", answer);
        // Every request of any method is counted, also those no handler takes
        // (a proxy sees CONNECT for HTTPS addresses).
        m_server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request.method + " " + request.target);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        if (port == 0) {
            m_port = m_server.bind_to_any_port("127.0.0.1");
        } else {
            m_port = m_server.bind_to_port("127.0.0.1", port) ? port : -1;
        }
        // Connections wait in the listen queue until the loop runs.
        if (m_port > 0)
            m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }

    ~UpdateTestServer()
    {
        // A stop before the loop has started would be lost.
        while (m_thread.joinable() && !m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    bool bound() const { return m_port > 0; }
    int port() const { return m_port; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // The configuration that makes this server the loopback update server.
    // The maker's host is "localhost", where nothing listens on port 443.
    UpdateConfig config(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        return UpdateConfig { .maker_host = "localhost", .local_port = static_cast<uint16_t>(m_port), .timeout = timeout };
    }
    std::string manifest_url() const { return config().local_manifest_url(); }

    void on(const std::string& path, Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handlers[path] = std::move(handler);
    }
    void serve(const std::string& path, std::string body, int status = 200)
    {
        on(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        });
    }
    void redirect(const std::string& path, std::string location, int status = 301)
    {
        on(path, [location = std::move(location), status](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", location);
        });
    }
    // Every request received, as "<method> <target>".
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int hits(const std::string& path) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_hits.find(path);
        return it == m_hits.end() ? 0 : it->second;
    }

private:
    httplib::Server m_server;
    int m_port { -1 };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    std::map<std::string, int> m_hits;
    std::vector<std::string> m_requests;
};

inline constexpr std::string_view manifest_path = "/ocr/downloads/latest.json";

// A manifest with a package for this build's target.
inline std::string manifest_json(std::string_view version, std::string_view sha256 = std::string(64, 'a'),
    std::string_view notes = "")
{
    Json manifest { { "version", version }, { "notes", notes },
        { "packages", { { std::string(update_target_name), { { "sha256", sha256 } } } } } };
    return manifest.dump();
}

} // namespace kelpa::testing
