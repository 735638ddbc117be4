// The document routes of the Umi-OCR workflow: progress and result, and clearing.

#include "http/http_internal.h"

#include "base/log.h"
#include "base/text.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <chrono>
#include <thread>

namespace kelpa {

namespace {

// The pause between stopping the engine and removing a cancelled job, so that
// the job worker can leave the job first.
constexpr std::chrono::milliseconds clear_settle_time { 150 };

// The id of a document request: a non-empty string under "id".
std::optional<std::string> request_id(const Json& request)
{
    if (!request.is_object())
        return std::nullopt;
    auto id = request.find("id");
    if (id == request.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::nullopt;
    return id->get<std::string>();
}

std::string_view umi_state_word(JobState state)
{
    switch (state) {
    case JobState::Queued:
        return "waiting";
    case JobState::Running:
        return "running";
    case JobState::Done:
        return "success";
    default:
        return "failure";
    }
}

Json doc_page_values(const std::vector<PageResult>& pages)
{
    Json values = Json::array();
    for (auto const& page : pages) {
        Json value = Json::object();
        value["error"] = page.error ? Json(*page.error) : Json(nullptr);
        value["lines"] = page.lines;
        value["page"] = page.index;
        value["state"] = std::string(to_word(page.state));
        value["text"] = page.text;
        value["warnings"] = page.warnings;
        values.push_back(std::move(value));
    }
    return values;
}

} // namespace

Json handle_doc_result(const ApiState& state, const Json& request)
{
    auto id = request_id(request);
    if (!id)
        return umi_failure("缺少 id 参数");
    auto const& is_data = request.is_object() ? request.value("is_data", Json()) : Json();
    auto const& format = request.is_object() ? request.value("format", Json()) : Json();
    bool with_data = is_data.is_boolean() && is_data.get<bool>();
    bool as_text = format.is_string() && format.get_ref<const std::string&>() == "text";

    auto job = load_job(*state.jobs, *id, state.owner);
    if (!job.ok())
        return umi_failure(job.error().text());

    Json answer = Json::object();
    answer["code"] = 100;
    answer["processed_count"] = job->done_pages;
    answer["pages_count"] = job->total_pages;
    answer["is_done"] = is_finished(job->state);
    answer["state"] = std::string(umi_state_word(job->state));
    // A failed job's error, and a finished job's note (pages the page limit
    // left out, pages that failed): a client sees why pages have no text.
    if ((job->state == JobState::Failed || job->state == JobState::Done) && job->error)
        answer["message"] = *job->error;
    if (!with_data)
        answer["data"] = Json::array();
    else if (as_text)
        answer["data"] = job->text;
    else
        answer["data"] = doc_page_values(job->pages);
    return answer;
}

Json handle_doc_clear(const ApiState& state, std::string_view id)
{
    auto job = load_job(*state.jobs, id, state.owner);
    if (job.ok() && job->state == JobState::Running) {
        // A failed cancel (its job.json not written) does not stop the removal.
        (void)mark_job_cancelled(*state.jobs, state.owner, id);
        // The engine serves one caller at a time: it is stopped only while it is
        // working on this very job, never under an image request or an upload
        // that happens to hold it between two pages of the job.
        bool stopped = state.jobs->is_recognising(id) && kill_engine_now(*state.engine);
        log_info(log_target::http_doc, "API 取消任务，中断当前识别", { field("id", id), field("stopped", stopped) });
        std::this_thread::sleep_for(clear_settle_time);
    }
    auto removed = delete_job(*state.jobs, *state.books, state.owner, id);
    if (!removed.ok())
        return umi_failure(removed.error());
    return umi_success("");
}

} // namespace kelpa
