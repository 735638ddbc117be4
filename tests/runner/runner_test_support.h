#pragma once

#include "base/json.h"
#include "jobs/job_lifecycle.h"
#include "jobs/job_test_support.h"
#include "jobs/jobs.h"
#include "runner/runner.h"
#include "runner/runner_context.h"
#include "sidecar/sidecar.h"
#include "support/eventually.h"
#include "support/stand_in_engine.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::testing {

// A data folder with a job store, and the stand-in engine as the context's
// engine bridge. It keeps its behaviour file and its call log in `engine_dir`.
class RunnerFixture {
public:
    RunnerFixture()
    {
        fs::create_directories(jobs_root());
        fs::create_directories(engine_dir());
        fs::create_directories(settings_dir());
        context = std::make_shared<RunnerContext>(RunnerContext {
            {
                .owner = "local",
                .jobs = std::make_shared<JobStore>(jobs_root()),
                .engine = new_sidecar(engine_dir(), stand_in_engine_script().native()),
            },
            settings_dir(),
        });
    }
    ~RunnerFixture() { stop_engine(*context->engine); }

    fs::path jobs_root() const { return temp.path() / "data" / "jobs"; }
    fs::path engine_dir() const { return temp.path() / "engine"; }
    fs::path settings_dir() const { return temp.path() / "settings"; }
    fs::path job_dir(std::string_view id) const { return jobs_root() / std::string(id); }
    JobStore& store() { return *context->jobs; }

    void behave(const Json& behaviour) { write_engine_behaviour(engine_dir(), behaviour); }

    std::vector<EngineCall> calls() const { return read_engine_calls(engine_dir()); }
    // "method:pageIndex" (or the method alone) of every call, in order.
    std::vector<std::string> call_names() const
    {
        std::vector<std::string> names;
        for (auto const& call : calls()) {
            if (call.params.is_object() && call.params.contains("pageIndex"))
                names.push_back(call.method + ":" + call.params["pageIndex"].dump());
            else
                names.push_back(call.method);
        }
        return names;
    }
    void clear_calls() { fs::remove(engine_dir() / "calls.jsonl"); }

    // A job in the store with its `job.json` and an `original`, pages in the given states.
    JobRecord add_job(std::string id, std::vector<JobState> page_states, OcrMode mode = OcrMode::Tibetan,
        JobState state = JobState::Queued, std::string created_at = "2024-05-01T08:30:00Z")
    {
        JobRecord record = make_job(std::move(id), state, std::move(created_at));
        record.mode = mode;
        for (uint32_t i = 0; i < page_states.size(); ++i) {
            auto text = page_states[i] == JobState::Done ? "旧" + std::to_string(i + 1) : std::string();
            record.pages.push_back(make_page(i + 1, page_states[i], text));
        }
        record.total_pages = static_cast<uint32_t>(record.pages.size());
        recount_job_progress(record);
        fs::create_directories(job_dir(record.id));
        if (!write_file(job_dir(record.id) / "original", "%PDF-fake"))
            std::abort();
        insert_saved(store(), record);
        return record;
    }
    // Writes page images 1..count as rendering would.
    void render_pages(std::string_view id, uint32_t count)
    {
        fs::create_directories(job_dir(id) / "pages");
        for (uint32_t i = 1; i <= count; ++i) {
            if (!write_file(job_dir(id) / "pages" / page_image_name(i), "jpeg"))
                std::abort();
        }
    }

    void edit(std::string_view id, const std::function<void(JobRecord&)>& change)
    {
        if (!update_job(store(), id, change))
            std::abort();
    }

    // A change written as it is, without a new `updatedAt`.
    void edit_unstamped(std::string_view id, const std::function<void(JobRecord&)>& change)
    {
        store().with_records([&](JobMap& records) {
            JobRecord& record = records.at(std::string(id));
            change(record);
            if (!save_job(store(), record))
                std::abort();
        });
    }

    JobRecord job(std::string_view id)
    {
        auto record = load_job(store(), id, "local");
        if (!record)
            std::abort();
        return *record;
    }
    // The worker's path for one job: pick it, run it, write its final state.
    JobRecord run(std::string_view id)
    {
        pick_and_run_job(*context);
        return job(id);
    }

    TempDir temp;
    std::shared_ptr<RunnerContext> context;
};

// Runs the worker on its own thread and stops it at the end of the test.
class WorkerThread {
public:
    WorkerThread(std::shared_ptr<RunnerContext> context, std::chrono::milliseconds period)
        : m_context(std::move(context))
        , m_stop(std::make_shared<std::atomic<bool>>(false))
    {
        m_thread = std::thread([this, period] { job_worker(m_context, WorkerOptions { period, m_stop }); });
    }
    ~WorkerThread()
    {
        m_stop->store(true);
        m_context->jobs->wake().notify();
        // A job still with the engine ends at once.
        kill_engine_now(*m_context->engine);
        m_thread.join();
    }

private:
    std::shared_ptr<RunnerContext> m_context;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::thread m_thread;
};

} // namespace kelpa::testing
