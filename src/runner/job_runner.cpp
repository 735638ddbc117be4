#include "runner/runner.h"

#include "base/log.h"
#include "settings/settings.h"
#include "sidecar/sidecar.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace kelpa {

namespace {

std::mutex recognising_mutex;
std::string recognising_id;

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
        for (uint32_t index = record.total_pages + 1; index <= rendered; ++index) {
            PageResult page;
            page.index = index;
            page.state = JobState::Queued;
            record.pages.push_back(std::move(page));
        }
        record.total_pages = rendered;
        recount_job_progress(record);
    });
    if (!extended)
        return;
    for (uint32_t index = snapshot.total_pages + 1; index <= rendered; ++index) {
        PageResult page;
        page.index = index;
        page.state = JobState::Queued;
        snapshot.pages.push_back(std::move(page));
    }
    snapshot.total_pages = rendered;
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

Result<Json, SidecarError> recognise_page(const RunnerContext& context, const JobRecord& job, const JobFolder& folder,
    const PageResult& page)
{
    std::string image = path_text(folder.image(page.index));
    if (job.mode == OcrMode::Books) {
        return sidecar_call(*context.engine, "ocr.document", Json { { "image", image }, { "pageIndex", page.index } },
            recognise_timeout);
    }
    fs::path crops = folder.crops_of(page.index);
    std::string crops_text = path_text(crops);
    auto layout = sidecar_call(*context.engine, "layout.auto",
        Json { { "image", image }, { "outDir", crops_text }, { "pageIndex", page.index },
            { "maxPagePixels", max_page_pixels } },
        layout_timeout);
    if (!layout)
        return layout;
    auto result = sidecar_call(*context.engine, "ocr.page",
        Json { { "image", image }, { "cropsDir", crops_text }, { "pageIndex", page.index },
            { "layout", std::move(layout).value() } },
        recognise_timeout);
    remove_crops(crops);
    return result;
}

std::optional<JobOutcome> store_page(const RunnerContext& context, std::string_view id, uint32_t index, const Json& reply)
{
    std::string text;
    Json lines = nullptr;
    std::optional<Json> segmentation;
    if (reply.is_object()) {
        if (auto it = reply.find("text"); it != reply.end() && it->is_string())
            text = it->get<std::string>();
        if (auto it = reply.find("lines"); it != reply.end())
            lines = *it;
        if (auto it = reply.find("segmentation"); it != reply.end())
            segmentation = *it;
    }
    auto dimensions = read_page_dimensions(reply);
    auto stored = update_job(*context.jobs, id, [&](JobRecord& record) {
        auto page = std::find_if(record.pages.begin(), record.pages.end(),
            [index](const PageResult& p) { return p.index == index; });
        if (page != record.pages.end()) {
            page->state = JobState::Done;
            page->text = std::move(text);
            page->lines = std::move(lines);
            page->dimensions = dimensions;
            page->segmentation = std::move(segmentation);
            page->error.reset();
        }
        recount_job_progress(record);
    });
    if (!stored)
        return JobOutcome::failed(stored.error().text());
    return std::nullopt;
}

std::optional<JobOutcome> fail_page(const RunnerContext& context, std::string_view id, uint32_t index,
    const SidecarError& error)
{
    auto message = page_error_text(error);
    if (auto ended = outcome_of_cancellation(context, id, error, message))
        return ended;
    std::string page_message = contains_gateway_error(*message) ? fmt::format("{}。可点「重试本页」。", *message) : *message;
    auto stored = update_job(*context.jobs, id, [&](JobRecord& record) {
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

RecognisingJob::RecognisingJob(std::string id)
{
    std::lock_guard lock(recognising_mutex);
    recognising_id = std::move(id);
}

RecognisingJob::~RecognisingJob()
{
    std::lock_guard lock(recognising_mutex);
    recognising_id.clear();
}

bool RecognisingJob::is(std::string_view id)
{
    std::lock_guard lock(recognising_mutex);
    return !recognising_id.empty() && recognising_id == id;
}

bool is_job_cancelled(const RunnerContext& context, std::string_view id)
{
    auto record = load_job(*context.jobs, id, context.owner);
    return record.ok() && record->state == JobState::Cancelled;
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

void log_cancel_event(std::string_view id, bool stopped)
{
    log_info(log_target::runner, "任务已取消，中断当前识别", { field("id", id), field("stopped", stopped) });
}

namespace {

JobOutcome run_pages(const RunnerContext& context, JobRecord snapshot, const JobFolder& folder)
{
    // Page images: rendered once per job, again only when the first or the last is missing.
    uint32_t last = std::max<uint32_t>(snapshot.total_pages, 1);
    bool images_present = kelpa::is_regular_file(folder.image(1)) && kelpa::is_regular_file(folder.image(last));
    if (!images_present && kelpa::is_regular_file(folder.original())) {
        std::error_code ec;
        if (kelpa::is_directory(folder.pages()))
            fs::remove_all(folder.pages(), ec);
        auto settings = load_settings(context.settings_dir);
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
            RecognisingJob recognising(snapshot.id);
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

    for (auto const& page : snapshot.pages) {
        Result<Json, SidecarError> result = Json(nullptr);
        {
            // Named before the cancellation check: a cancellation that the check
            // misses finds this job named and stops the engine call below.
            RecognisingJob recognising(snapshot.id);
            auto again = load_job(*context.jobs, snapshot.id, context.owner);
            if (!again || again->state == JobState::Cancelled)
                return JobOutcome::cancelled();
            if (page.state == JobState::Done)
                continue;
            result = recognise_page(context, snapshot, folder, page);
        }
        auto ended = result.ok() ? store_page(context, snapshot.id, page.index, *result)
                                 : fail_page(context, snapshot.id, page.index, result.error());
        if (ended)
            return *ended;
    }
    return JobOutcome::completed();
}

} // namespace

JobOutcome run_job(const RunnerContext& context, const JobRecord& snapshot)
{
    JobFolder folder { context.jobs->root() / snapshot.id };
    JobOutcome outcome = run_pages(context, clone_job_record(snapshot), folder);
    // Each page's crops went with its page; the parent goes too once it is empty.
    std::error_code ec;
    fs::remove(folder.crops(), ec);
    return outcome;
}

} // namespace kelpa
