#pragma once

#include "app/app.h"
#include "base/json.h"
#include "books/books.h"
#include "http/http.h"
#include "jobs/job_test_support.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"
#include "support/loopback.h"
#include "support/stand_in_engine.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::testing {

inline fs::path http_test_dir() { return fs::path(KELPA_HTTP_TEST_DIR); }

// What the stand-in engine answers in these tests unless a test says otherwise:
// documents of two pages, and a recognised page of two lines with their boxes
// and scores, and a blank one between them.
inline Json usual_engine_behaviour()
{
    return Json::parse(R"({"pages": 2, "reply": {"ocr.page": {
        "text": "བཀྲ་ཤིས།\n\nབདེ་ལེགས།",
        "lines": [
            {"text": "བཀྲ་ཤིས།", "bbox": {"x": 10, "y": 20, "w": 300, "h": 40.5}, "score": 0.93, "id": "l1"},
            {"text": "   ", "bbox": {"x": 0, "y": 0, "w": 1, "h": 1}},
            {"text": "བདེ་ལེགས།", "bbox": {"x": 10, "y": 80, "w": 280, "h": 40}, "id": "l2"}],
        "dimensions": {"width": 400, "height": 200}}}})");
}

// A data folder with a job store, an engine bridge and the API serving on a
// port the system chose. The default engine is the stand-in; its behaviour
// file and call log live in `engine_dir`.
class ApiFixture {
public:
    explicit ApiFixture(std::string interpreter = stand_in_engine_script().native(),
        std::optional<fs::path> engine_folder = std::nullopt, ConnectionLimits limits = {})
    {
        fs::create_directories(jobs_root());
        fs::create_directories(engine_dir());
        behave(Json::object());
        jobs = std::make_shared<JobStore>(jobs_root());
        books = std::make_shared<BookStore>(data_dir() / "books");
        engine = new_sidecar(engine_folder.value_or(engine_dir()), std::move(interpreter));
        state = std::make_shared<ApiState>(ApiState {
            .owner = "local",
            .uploads_dir = data_dir() / "uploads",
            .jobs = jobs,
            .books = books,
            .engine = engine,
        });
        auto bound = HttpApi::bind(state, 0, limits);
        if (!bound.ok())
            std::abort();
        api = std::move(bound).value();
        server_thread = std::thread([this] { api->serve(); });
    }
    ~ApiFixture()
    {
        api->stop();
        server_thread.join();
        stop_engine(*engine);
    }

    fs::path data_dir() const { return temp.path() / "data"; }
    fs::path jobs_root() const { return data_dir() / "jobs"; }
    fs::path uploads_dir() const { return data_dir() / "uploads"; }
    fs::path engine_dir() const { return temp.path() / "engine"; }
    fs::path job_dir(std::string_view id) const { return jobs_root() / std::string(id); }

    httplib::Client client() const
    {
        httplib::Client client("127.0.0.1", api->port());
        client.set_read_timeout(60, 0);
        return client;
    }

    // POST of a JSON text with the JSON content type.
    httplib::Result post_json(const std::string& path, const std::string& body) const
    {
        return client().Post(path.c_str(), body, "application/json");
    }
    // The answer body of a JSON route, parsed; fails the test unless the
    // status is 200 with the JSON content type.
    Json answer_of(const httplib::Result& result) const
    {
        EXPECT_TRUE(result) << httplib::to_string(result.error());
        if (!result)
            return nullptr;
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
        return Json::parse(result->body);
    }
    Json post(const std::string& path, const Json& body) const { return answer_of(post_json(path, body.dump())); }
    Json get(const std::string& path) const { return answer_of(client().Get(path.c_str())); }

    // The usual behaviour with the keys of `behaviour` in place of its own
    // (replies are replaced one by one).
    void behave(const Json& behaviour) const
    {
        Json merged = usual_engine_behaviour();
        for (auto const& [key, value] : behaviour.items()) {
            if (key == "reply")
                merged["reply"].update(value);
            else
                merged[key] = value;
        }
        write_engine_behaviour(engine_dir(), merged);
    }
    std::vector<EngineCall> calls() const { return read_engine_calls(engine_dir()); }

    // A job in the store with its `job.json`, in `state`, with the given page texts.
    JobRecord add_job(std::string id, JobState job_state, std::vector<std::string> texts = {},
        std::string name = "དཔེ་ཆ.pdf")
    {
        JobRecord record = make_job(std::move(id), job_state);
        record.name = std::move(name);
        for (uint32_t i = 0; i < texts.size(); ++i)
            record.pages.push_back(make_page(i + 1, job_state == JobState::Done ? JobState::Done : JobState::Queued, texts[i]));
        record.total_pages = static_cast<uint32_t>(record.pages.size());
        recount_job_progress(record);
        insert_saved(*jobs, record);
        return record;
    }
    void edit(std::string_view id, const std::function<void(JobRecord&)>& change)
    {
        if (!update_job(*jobs, id, change))
            std::abort();
    }

    TempDir temp;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<Sidecar> engine;
    std::shared_ptr<ApiState> state;
    std::unique_ptr<HttpApi> api;
    std::thread server_thread;
};

// Sends `request` as it is on a fresh connection and answers everything the
// server writes until it closes the connection or goes quiet.
inline std::string raw_exchange(uint16_t port, const std::string& request)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return "<no connection>";
    size_t sent = 0;
    while (sent < request.size()) {
        auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    timeval timeout { 2, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string answer;
    char buffer[65536];
    while (true) {
        auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The Host line a client of the server on `port` sends.
inline std::string host_line(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// A request the server answers at once, after which it closes the connection.
inline std::string options_request(uint16_t port)
{
    return "GET /api/doc/get_options HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n";
}

// A client file name of 255 bytes: 83 Tibetan characters of three bytes each
// and "-1.pdf".
inline std::string long_tibetan_file_name()
{
    const std::string phrase = "བཀྲ་ཤིས་བདེ་ལེགས།"; // 17 characters
    std::string name;
    for (size_t i = 0; name.size() < 83 * 3; i = (i + 3) % phrase.size())
        name += phrase.substr(i, 3);
    return name + "-1.pdf";
}

inline std::vector<std::string> folder_names(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace kelpa::testing
