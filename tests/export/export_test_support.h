#pragma once

// A stand-in engine with a job store in a temporary folder, for the export
// tests; support/tool_run.h runs the outside tools that read the files back.

#include "base/files.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kelpa::testing {

inline constexpr std::string_view owner = "local";

// A stand-in engine: answers each method with the reply stored for it in
// replies.json ({"ok": true, "result": null} when none is), writes the bytes of
// a reply's "write" member to the request's "output" first, and keeps every
// request it got in requests.jsonl.
inline constexpr std::string_view fake_engine_script = R"py(
import json, os, sys
HERE = os.path.dirname(os.path.abspath(__file__))
for line in sys.stdin:
    if not line.strip():
        continue
    request = json.loads(line)
    with open(os.path.join(HERE, "requests.jsonl"), "a", encoding="utf-8") as log:
        log.write(json.dumps(request, ensure_ascii=False) + "\n")
    replies = {}
    if os.path.exists(os.path.join(HERE, "replies.json")):
        with open(os.path.join(HERE, "replies.json"), encoding="utf-8") as stored:
            replies = json.load(stored)
    reply = dict(replies.get(request["method"], {"ok": True, "result": None}))
    if "write" in reply:
        with open(request["params"]["output"], "wb") as out:
            out.write(reply.pop("write").encode("utf-8"))
    reply["id"] = request["id"]
    sys.stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
    sys.stdout.flush()
)py";

// A job store in a temporary data folder, the stand-in engine and the real one.
class ExportFixture {
public:
    ExportFixture()
    {
        jobs_root = temp.path() / "jobs";
        fs::create_directories(jobs_root);
        jobs = std::make_shared<JobStore>(jobs_root);
        fake_dir = temp.path() / "fake-engine";
        fs::create_directories(fake_dir);
        if (!write_file(fake_dir / "worker.py", fake_engine_script).ok())
            std::abort();
        fake = new_sidecar(fake_dir, "/usr/bin/python3");
        real = new_sidecar(KELPA_ENGINE_DIR, "/usr/bin/python3");
    }
    ~ExportFixture()
    {
        stop_engine(*fake);
        stop_engine(*real);
    }

    static JobRecord make_job(std::string id, JobState state, uint32_t pages)
    {
        JobRecord job;
        job.id = std::move(id);
        job.owner = std::string(owner);
        job.name = "ཤེས་རབ.pdf";
        job.state = state;
        job.created_at = "2024-05-01T08:30:00Z";
        job.updated_at = job.created_at;
        job.total_pages = pages;
        for (uint32_t k = 1; k <= pages; ++k) {
            PageResult page;
            page.index = k;
            page.state = JobState::Done;
            page.text = "ཀ་ཁ་ག " + std::to_string(k);
            page.lines = Json::array({ Json { { "id", "l1" }, { "text", page.text },
                { "bbox", Json { { "x", 10 }, { "y", 20 }, { "w", 300 }, { "h", 40 } } }, { "tag", "text" } } });
            job.pages.push_back(page);
        }
        job.done_pages = pages;
        job.text = pages ? "ཀ་ཁ་ག 1" : "";
        return job;
    }

    void add(JobRecord job)
    {
        jobs->with_records([&](JobMap& map) { map[job.id] = std::move(job); });
    }

    void add_page_image(std::string_view id, uint32_t index, std::string_view bytes = "jpeg")
    {
        auto path = page_image_path(*jobs, id, index);
        fs::create_directories(path.parent_path());
        if (!write_file(path, bytes).ok())
            std::abort();
    }

    void set_reply(std::string_view method, Json reply)
    {
        m_replies[std::string(method)] = std::move(reply);
        if (!write_file(fake_dir / "replies.json", dump_compact(m_replies)).ok())
            std::abort();
    }

    // A path in the folder the tests export to, `out` in the temporary folder.
    std::string out(std::string_view name) const { return (temp.path() / "out" / name).native(); }

    // The requests the stand-in engine got, in order.
    std::vector<Json> requests() const
    {
        std::vector<Json> out;
        auto text = read_file(fake_dir / "requests.jsonl");
        if (!text.ok())
            return out;
        std::istringstream lines(text.value());
        std::string line;
        while (std::getline(lines, line))
            out.push_back(Json::parse(line));
        return out;
    }

    TempDir temp;
    fs::path jobs_root;
    std::shared_ptr<JobStore> jobs;
    fs::path fake_dir;
    std::shared_ptr<Sidecar> fake;
    std::shared_ptr<Sidecar> real;

private:
    Json m_replies = Json::object();
};

} // namespace kelpa::testing
