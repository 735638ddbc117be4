// The document routes of the Umi-OCR workflow: upload (a queued job made from a
// multipart body), progress and result, and clearing.

#include "http/http_internal.h"

#include "base/ids.h"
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

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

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

std::string upload_job_name(const std::optional<std::string>& file_name)
{
    if (!file_name)
        return "upload";
    // Control characters are dropped: a NUL would cut every path and export
    // name made from the job's name, and line breaks have no place in a name.
    std::string name;
    for (char c : to_valid_utf8(*file_name)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            name.push_back(c);
    }
    auto separator = name.find_last_of("/\\");
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

OcrMode upload_mode(const Json& options)
{
    if (!options.is_object())
        return OcrMode::Tibetan;
    auto language = options.find("ocr.language");
    if (language == options.end() || !language->is_string())
        return OcrMode::Tibetan;
    auto const& word = language->get_ref<const std::string&>();
    return word == "books" || word == "paddle" ? OcrMode::Books : OcrMode::Tibetan;
}

Json handle_doc_upload(const ApiState& state, std::string_view boundary, const UploadBody& body)
{
    MultipartReader reader(body.bytes, boundary, body.too_long);
    std::optional<fs::path> stored;
    std::string job_name;
    Json options = nullptr;

    // A failure before the job is made leaves no upload file behind.
    auto refuse = [&](std::string message) {
        if (stored)
            remove_quietly(*stored);
        return umi_failure(message);
    };

    while (true) {
        auto part = reader.next_part();
        if (!part.ok())
            return refuse("解析上传内容失败：" + part.error());
        if (!part.value())
            break;
        auto const& head = **part;
        if (head.name == "file") {
            auto name = upload_job_name(head.file_name);
            std::error_code ec;
            fs::create_directories(state.uploads_dir, ec);
            if (ec)
                return refuse("无法创建上传目录：" + os_error_text(ec));
            auto path = state.uploads_dir / new_record_id("upload-");
            auto data = reader.part_data();
            if (!data.ok())
                return refuse("读取文件失败：" + data.error());
            if (auto written = write_file(path, *data); !written.ok()) {
                remove_quietly(path);
                return refuse("保存文件失败：" + written.error());
            }
            // A later "file" part replaces an earlier one, whose copy is not needed.
            if (stored)
                remove_quietly(*stored);
            stored = path;
            job_name = std::move(name);
        } else if (head.name == "json") {
            auto data = reader.part_data();
            auto text = data.ok() ? decode_part_text(*data, head.content_type) : std::string();
            auto trimmed = trim_unicode(text);
            if (!trimmed.empty()) {
                auto parsed = parse_json_strict(trimmed);
                options = parsed.ok() ? std::move(parsed->value) : Json(nullptr);
            }
            if (!data.ok())
                return refuse("解析上传内容失败：" + data.error());
        }
    }
    if (!stored)
        return umi_failure("缺少 file 字段");

    auto kind = ends_with_ignore_ascii_case(job_name, ".pdf") ? SourceKind::Pdf : SourceKind::Image;
    JobContext context {
        .owner = state.owner,
        .jobs = state.jobs,
        .engine = state.engine,
    };
    auto created = create_job(context, job_name, *stored, kind, upload_mode(options));
    remove_quietly(*stored);
    if (!created.ok())
        return umi_failure(created.error());
    return umi_success(created->id);
}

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
    if (job->state == JobState::Failed && job->error)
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
