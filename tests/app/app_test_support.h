#pragma once

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sync.h"
#include "jobs/jobs.h"
#include "runner/runner_context.h"
#include "sidecar/sidecar.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace kelpa::testing {

// Records restarts instead of replacing the test process.
class FakeAppHandle final : public AppHandle {
public:
    FakeAppHandle()
        : AppHandle({})
    {
    }
    Result<void> restart() override
    {
        ++restarts;
        restarted.notify();
        return {};
    }
    std::atomic<int> restarts { 0 };
    Notify restarted;
};

struct Reply {
    bool ok { false };
    std::string text; // the answer's JSON text, or the error sentence
};

// An application state over a temporary settings folder, with a real job store
// and an engine bridge on the project's engine (started only when called).
class AppFixture {
public:
    explicit AppFixture(std::optional<fs::path> data_dir = std::nullopt)
    {
        settings_dir = temp.path() / "app";
        fs::create_directories(settings_dir);
        auto active = data_dir.value_or(settings_dir);
        auto jobs = open_job_store(active / "jobs", profile_owner);
        if (!jobs.ok())
            std::abort();
        auto engine = new_sidecar(KELPA_ENGINE_DIR, "python3");
        auto runner = std::make_shared<RunnerContext>(
            RunnerContext { { std::string(profile_owner), *jobs, engine }, settings_dir });
        state = std::make_shared<AppState>(AppState {
            .engine_dir = KELPA_ENGINE_DIR,
            .settings_dir = settings_dir,
            .data_dir = active,
            .engine = engine,
            .jobs = *jobs,
            .books = nullptr,
            .runner = runner,
        });
        app->manage(state);
        auto built = build_command_table();
        if (!built.ok())
            std::abort();
        table = *built;
    }
    ~AppFixture()
    {
        if (state->engine)
            stop_engine(*state->engine);
    }

    struct Pending {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Reply> reply;
    };

    // Dispatches without waiting; the reply, when it comes, lands in the answer.
    std::shared_ptr<Pending> dispatch(std::string_view name, Json args)
    {
        auto pending = std::make_shared<Pending>();
        dispatch_command(*table, app, name, std::move(args), [pending](bool ok, std::string json_text) {
            std::lock_guard lock(pending->mutex);
            pending->reply = Reply { ok, std::move(json_text) };
            pending->cv.notify_all();
        });
        return pending;
    }

    // The reply, when one came within `wait`. Failures arrive as a JSON string;
    // the answer holds the sentence.
    static std::optional<Reply> wait_reply(Pending& pending, std::chrono::milliseconds wait)
    {
        std::unique_lock lock(pending.mutex);
        pending.cv.wait_for(lock, wait, [&] { return pending.reply.has_value(); });
        auto reply = pending.reply;
        if (reply && !reply->ok) {
            auto parsed = parse_json_strict(reply->text);
            EXPECT_TRUE(parsed.ok() && parsed->value.is_string()) << reply->text;
            if (parsed.ok() && parsed->value.is_string())
                reply->text = parsed->value.get<std::string>();
        }
        return reply;
    }

    std::optional<Reply> call_once(std::string_view name, Json args, std::chrono::milliseconds wait)
    {
        auto pending = dispatch(name, std::move(args));
        return wait_reply(*pending, wait);
    }

    Reply call(std::string_view name, Json args = Json::object())
    {
        auto reply = call_once(name, std::move(args), std::chrono::seconds(60));
        EXPECT_TRUE(reply.has_value()) << "no reply from " << name;
        return reply.value_or(Reply { false, "no reply" });
    }

    static nlohmann::ordered_json parse(const std::string& json_text)
    {
        return nlohmann::ordered_json::parse(json_text);
    }

    TempDir temp;
    fs::path settings_dir;
    std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
    std::shared_ptr<AppState> state;
    std::shared_ptr<const CommandTable> table;
};

// The members of the answer of "app_info", in the order it writes them.
inline const std::vector<std::string> app_info_keys = { "version", "engineDir", "jobsDir", "booksDir", "dataDir",
    "defaultDataDir", "settingsPath", "usingCustomDataDir", "maxPages", "locale", "python", "modelsDir", "engineMode" };

// The keys of an object of an answer, in the order it holds them.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

} // namespace kelpa::testing
