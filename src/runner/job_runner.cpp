#include "runner/runner.h"

#include "base/log.h"
#include "base/time.h"
#include "settings/settings.h"
#include "sidecar/sidecar.h"

#include <algorithm>
#include <functional>
#include <system_error>

namespace kelpa {

namespace {

struct JobFolder {
    fs::path root;
    fs::path original() const { return root / "original"; }
    fs::path pages() const { return root / "pages"; }
    fs::path crops() const { return root / "crops"; }
    fs::path image(uint32_t index) const { return pages() / page_image_name(index); }
    fs::path crops_of(uint32_t index) const { return crops() / std::to_string(index); }
};

bool contains_gateway_error(std::string_view text)
{
    return text.find("502") != std::string_view::npos || text.find("503") != std::string_view::npos;
}

// The number of page images page-001.jpg, page-002.jpg... present without a gap.
uint32_t count_rendered_pages(const JobFolder& folder)
{
    uint32_t count = 0;
    while (count < UINT32_MAX && kelpa::is_regular_file(folder.image(count + 1)))
        ++count;
    return count;
}

// Rendering produced more pages than the job holds (its page count fell back to
// one page when the engine could not count them at creation): the job grows to
// the rendered pages, so that none of them is left unrecognised.
void extend_to_rendered_pages(const RunnerContext& context, JobRecord& snapshot, uint32_t rendered)
{
    if (rendered <= snapshot.total_pages)
        return;
    auto extended = update_job(*context.jobs, snapshot.id, [&](JobRecord& record) {
        add_queued_pages(record, rendered);
        recount_job_progress(record);
    });
    if (!extended)
        return;
    add_queued_pages(snapshot, rendered);
    log_info(log_target::runner, "渲染页数多于任务页数，已补齐页面",
        { field("id", snapshot.id), field("pages", rendered) });
}

// What an engine error ends the run with, when it does: `Cancelled` when the job
// was cancelled or the engine reports a cancellation of this job, `Failed` when
// the engine reports a cancellation that nobody asked for.
std::optional<JobOutcome> outcome_of_cancellation(const RunnerContext& context, std::string_view id,
    const SidecarError& error, const std::optional<std::string>& message)
{
    if (is_job_cancelled(context, id))
        return JobOutcome::cancelled();
    if (!message)
        return JobOutcome::failed(error.text());
    return std::nullopt;
}

void remove_crops(const fs::path& crops)
{
    if (!kelpa::is_directory(crops))
        return;
    std::error_code ec;
    fs::remove_all(crops, ec);
    if (ec) {
        log_warn(log_target::runner, "清理裁切图失败",
            { field("error", os_error_text(ec)), field("dir", path_text(crops)) });
    }
}

// The following pages named to the engine with a page request.
Json ahead_entries(const JobFolder& folder, const std::vector<const PageResult*>& todo, size_t current)
{
    Json entries = Json::array();
    for (size_t i = current + 1; i < todo.size() && entries.size() < ahead_pages; ++i)
        entries.push_back(Json { { "image", path_text(folder.image(todo[i]->index)) }, { "pageIndex", todo[i]->index } });
    return entries;
}

Result<Json, SidecarError> recognise_page(const RunnerContext& context, const JobRecord& job, const JobFolder& folder,
    const PageResult& page, Json following)
{
    std::string image = path_text(folder.image(page.index));
    // The first request of either mode names the page and the pages to prepare ahead.
    Json params { { "image", image }, { "pageIndex", page.index } };
    if (!following.empty())
        params["ahead"] = std::move(following);
    if (job.mode == OcrMode::Books)
        return sidecar_call(*context.engine, "ocr.document", std::move(params), recognise_timeout);
    fs::path crops = folder.crops_of(page.index);
    std::string crops_text = path_text(crops);
    params["outDir"] = crops_text;
    params["maxPagePixels"] = max_page_pixels;
    auto layout = sidecar_call(*context.engine, "layout.auto", std::move(params), layout_timeout);
    if (!layout)
        return layout;
    auto result = sidecar_call(*context.engine, "ocr.page",
        Json { { "image", image }, { "cropsDir", crops_text }, { "pageIndex", page.index },
            { "layout", std::move(layout).value() } },
        recognise_timeout);
    remove_crops(crops);
    return result;
}

std::optional<JobOutcome> store_page(DeferredJobWrites& writes, uint32_t index, const Json& reply)
{
    std::string text;
    Json lines = nullptr;
    std::optional<Json> segmentation;
    std::vector<std::string> warnings = read_page_warnings(reply);
    if (reply.is_object()) {
        if (auto it = reply.find("text"); it != reply.end() && it->is_string())
            text = it->get<std::string>();
        if (auto it = reply.find("lines"); it != reply.end())
            lines = *it;
        if (auto it = reply.find("segmentation"); it != reply.end())
            segmentation = *it;
    }
    auto dimensions = read_page_dimensions(reply);
    auto stored = writes.change([&](JobRecord& record) {
        auto page = std::find_if(record.pages.begin(), record.pages.end(),
            [index](const PageResult& p) { return p.index == index; });
        if (page != record.pages.end()) {
            page->state = JobState::Done;
            page->text = std::move(text);
            page->lines = std::move(lines);
            page->dimensions = dimensions;
            page->segmentation = std::move(segmentation);
            page->warnings = std::move(warnings);
            page->error.reset();
            // The text is the engine's again: what the user typed is gone.
            page->edited = false;
        }
        recount_job_progress(record);
    });
    if (!stored)
        return JobOutcome::failed(stored.error().text());
    return std::nullopt;
}

std::optional<JobOutcome> fail_page(const RunnerContext& context, DeferredJobWrites& writes, std::string_view id,
    uint32_t index, const SidecarError& error)
{
    auto message = page_error_text(error);
    if (auto ended = outcome_of_cancellation(context, id, error, message))
        return ended;
    std::string page_message = contains_gateway_error(*message) ? fmt::format("{}。可点「重试本页」。", *message) : *message;
    auto stored = writes.change([&](JobRecord& record) {
        auto page = std::find_if(record.pages.begin(), record.pages.end(),
            [index](const PageResult& p) { return p.index == index; });
        if (page != record.pages.end()) {
            page->state = JobState::Failed;
            page->error = page_message;
        }
        recount_job_progress(record);
    });
    if (!stored)
        return JobOutcome::failed(stored.error().text());
    return std::nullopt;
}

} // namespace

namespace {

// The job's state, none when it is gone or another profile's. Read in place: a
// copy of the whole record for every page would cost a long job dearly.
std::optional<JobState> job_state(const RunnerContext& context, std::string_view id)
{
    return context.jobs->with_records([&](JobMap& records) -> std::optional<JobState> {
        auto it = records.find(std::string(id));
        if (it == records.end() || it->second.owner != context.owner)
            return std::nullopt;
        return it->second.state;
    });
}

} // namespace

bool is_job_cancelled(const RunnerContext& context, std::string_view id)
{
    return job_state(context, id) == JobState::Cancelled;
}

std::optional<std::string> page_error_text(const SidecarError& error)
{
    if (error.kind == SidecarError::Kind::Engine && error.code == engine_error_cancelled)
        return std::nullopt;
    return error.text();
}

std::optional<PageDimensions> read_page_dimensions(const Json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    auto it = reply.find("dimensions");
    if (it == reply.end() || !it->is_object())
        return std::nullopt;
    auto width = it->find("width");
    auto height = it->find("height");
    if (width == it->end() || height == it->end() || !width->is_number() || !height->is_number())
        return std::nullopt;
    double w = width->get<double>();
    double h = height->get<double>();
    if (!(w > 0) || !(h > 0))
        return std::nullopt;
    return PageDimensions { w, h };
}

std::vector<std::string> read_page_warnings(const Json& reply)
{
    std::vector<std::string> warnings;
    if (!reply.is_object())
        return warnings;
    auto it = reply.find("warnings");
    if (it == reply.end() || !it->is_array())
        return warnings;
    for (auto const& warning : *it) {
        if (warning.is_string() && !warning.get_ref<const std::string&>().empty())
            warnings.push_back(warning.get<std::string>());
    }
    return warnings;
}

namespace {

struct RunState {
    DeferredJobWrites writes;
    // Whether a request named following pages, which the engine may still be preparing.
    bool named_ahead { false };
};

JobOutcome run_pages(const RunnerContext& context, JobRecord snapshot, const JobFolder& folder, RunState& run)
{
    // The page limit that this run's rendering applied, when it rendered.
    std::optional<uint64_t> limit;
    // Page images: rendered once per job, again only when the first or the last is missing.
    uint32_t last = std::max<uint32_t>(snapshot.total_pages, 1);
    bool images_present = kelpa::is_regular_file(folder.image(1)) && kelpa::is_regular_file(folder.image(last));
    if (!images_present && kelpa::is_regular_file(folder.original())) {
        std::error_code ec;
        if (kelpa::is_directory(folder.pages()))
            fs::remove_all(folder.pages(), ec);
        auto settings = load_settings(context.settings_dir);
        limit = settings.max_pages;
        Json params {
            { "input", path_text(folder.original()) },
            { "outputDir", path_text(folder.pages()) },
            { "maxPagePixels", max_page_pixels },
            { "maxPages", settings.max_pages ? Json(*settings.max_pages) : Json(nullptr) },
        };
        std::optional<Result<Json, SidecarError>> rendered;
        {
            // As for the pages: named first, so that a cancellation either shows
            // here or finds the rendering under way and stops it.
            RecognisingJob recognising(*context.jobs, snapshot.id);
            if (is_job_cancelled(context, snapshot.id))
                return JobOutcome::cancelled();
            rendered = sidecar_call(*context.engine, "rasterize", std::move(params), render_timeout);
        }
        if (!*rendered) {
            auto message = page_error_text(rendered->error());
            if (auto ended = outcome_of_cancellation(context, snapshot.id, rendered->error(), message))
                return *ended;
            return JobOutcome::failed(*message);
        }
        extend_to_rendered_pages(context, snapshot, count_rendered_pages(folder));
    }

    auto current = load_job(*context.jobs, snapshot.id, context.owner);
    if (!current)
        return JobOutcome::failed(current.error().text());
    if (current->state == JobState::Cancelled)
        return JobOutcome::cancelled();

    // The pages to recognise: those not done, less those that the page limit
    // kept from rendering. These are no failures: they wait, queued, for a
    // higher limit and a retry.
    std::vector<const PageResult*> todo;
    std::vector<uint32_t> limited;
    for (auto const& page : snapshot.pages) {
        if (page.state == JobState::Done)
            continue;
        if (limit && page.index > *limit && !kelpa::is_regular_file(folder.image(page.index)))
            limited.push_back(page.index);
        else
            todo.push_back(&page);
    }
    if (!limited.empty()) {
        log_info(log_target::runner, "超出页数上限的页面未识别",
            { field("id", snapshot.id), field("pages", limited.size()), field("limit", *limit) });
    }

    for (size_t i = 0; i < todo.size(); ++i) {
        auto const& page = *todo[i];
        Result<Json, SidecarError> result = Json(nullptr);
        {
            // Named before the cancellation check: a cancellation that the check
            // misses finds this job named and stops the engine call below.
            RecognisingJob recognising(*context.jobs, snapshot.id);
            auto state = job_state(context, snapshot.id);
            if (!state || *state == JobState::Cancelled)
                return JobOutcome::cancelled();
            Json following = ahead_entries(folder, todo, i);
            run.named_ahead = run.named_ahead || !following.empty();
            result = recognise_page(context, snapshot, folder, page, std::move(following));
        }
        auto ended = result.ok() ? store_page(run.writes, page.index, *result)
                                 : fail_page(context, run.writes, snapshot.id, page.index, result.error());
        if (ended)
            return *ended;
    }
    return JobOutcome::completed(std::move(limited));
}

} // namespace

JobOutcome run_job(const RunnerContext& context, const JobRecord& snapshot)
{
    JobFolder folder { context.jobs->root() / snapshot.id };
    RunState run { DeferredJobWrites(*context.jobs, snapshot.id) };
    JobOutcome outcome = run_pages(context, clone_job_record(snapshot), folder, run);
    // The pages stored since the last write: written here when the job was
    // cancelled meanwhile, else by the worker with the job's final state.
    if (auto flushed = run.writes.flush(); !flushed) {
        log_error(log_target::jobs, "无法写入任务状态",
            { field("error", flushed.error().text()), field("id", snapshot.id) });
    }
    // Pages named ahead that the run will not ask for: the engine stops preparing
    // them (unless the cancellation has ended the engine already).
    if (outcome.kind != JobOutcome::Kind::Completed && run.named_ahead && context.engine->pid() != 0)
        (void)sidecar_call(*context.engine, "ocr.ahead", Json { { "pages", Json::array() } }, ahead_drop_timeout);
    // Each page's crops went with its page; the parent goes too once it is empty.
    std::error_code ec;
    fs::remove(folder.crops(), ec);
    return outcome;
}

} // namespace kelpa
