#pragma once

// A stand-in engine with a job store in a temporary folder, for the export
// tests; support/tool_run.h runs the outside tools that read the files back.

#include "base/files.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"
#include "support/stand_in_engine.h"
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
        fs::copy_file(stand_in_engine_script(), fake_dir / "worker.py");
        write_engine_behaviour(fake_dir, m_behaviour);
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

    // How the stand-in answers `method` from now on: `{"ok": true, "result": R}`
    // (R null when left out), with `"write": text` written to the request's
    // "output" first, or `{"ok": false, "error": E}`.
    void set_reply(std::string_view method, const Json& reply)
    {
        std::string name(method);
        for (auto const* key : { "reply", "write", "fail" })
            m_behaviour[key].erase(name);
        if (reply.value("ok", true)) {
            m_behaviour["reply"][name] = reply.value("result", Json(nullptr));
            if (reply.contains("write"))
                m_behaviour["write"][name] = reply["write"];
        } else {
            m_behaviour["fail"][name] = reply["error"];
        }
        write_engine_behaviour(fake_dir, m_behaviour);
    }

    // A path in the folder the tests export to, `out` in the temporary folder.
    std::string out(std::string_view name) const { return (temp.path() / "out" / name).native(); }

    // The requests the stand-in engine got, in order, each {"method", "params"}.
    std::vector<Json> requests() const
    {
        std::vector<Json> out;
        for (auto const& call : read_engine_calls(fake_dir))
            out.push_back(Json { { "method", call.method }, { "params", call.params } });
        return out;
    }

    TempDir temp;
    fs::path jobs_root;
    std::shared_ptr<JobStore> jobs;
    fs::path fake_dir;
    std::shared_ptr<Sidecar> fake;
    std::shared_ptr<Sidecar> real;

private:
    // Every export answers null until a test says otherwise.
    Json m_behaviour = Json::parse(
        R"({"reply": {"export.text": null, "export.pdf": null, "export.book": null}, "write": {}, "fail": {}})");
};

} // namespace kelpa::testing
