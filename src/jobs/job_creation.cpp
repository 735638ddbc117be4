#include "jobs/job_lifecycle.h"

#include "base/text.h"
#include "base/time.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace kelpa {

std::string submit_job_name(std::string_view path, const std::optional<std::string>& name)
{
    if (name && !trim_unicode(*name).empty())
        return *name;
    std::string file_name = fs::path(std::string(path)).filename().string();
    if (file_name.empty())
        return "未命名";
    return file_name;
}

SourceKind submit_job_kind(std::string_view name, std::string_view path)
{
    // Only ASCII letters lower-case onto "pdf", so comparing them without case
    // is the same as lower-casing the whole text first.
    if (ends_with_ignore_ascii_case(name, ".pdf") || ends_with_ignore_ascii_case(path, ".pdf"))
        return SourceKind::Pdf;
    return SourceKind::Image;
}

Result<OcrMode> submit_job_mode(const std::optional<std::string>& mode)
{
    if (!mode)
        return OcrMode::Tibetan;
    std::string_view word = trim_unicode(*mode);
    if (word.empty() || word == "tibetan")
        return OcrMode::Tibetan;
    if (word == "books" || word == "paddle")
        return OcrMode::Books;
    return fail(fmt::format("未知的识别入口：{}", word));
}

uint32_t page_count_from_info(const Json& result)
{
    if (!result.is_object())
        return 1;
    auto it = result.find("pages");
    if (it == result.end() || !(it->is_number_integer() || it->is_number_unsigned()))
        return 1;
    auto count = json_to_u64(*it);
    if (!count || *count == 0 || *count > std::numeric_limits<uint32_t>::max())
        return 1;
    return static_cast<uint32_t>(*count);
}

Result<JobRecord, JobError> insert_job(JobStore& store, JobRecord record)
{
    // On disk first: a job in the map always has its `job.json`.
    TRY_VOID(save_job(store, record));
    record.sequence = next_job_sequence();
    store.with_records([&](JobMap& records) { records.insert_or_assign(record.id, clone_job_record(record)); });
    store.wake().notify();
    return record;
}

bool engine_refuses_input(const SidecarError& error)
{
    if (error.kind != SidecarError::Kind::Engine)
        return false;
    for (std::string_view code : { "UNSUPPORTED_FORMAT", "DOCUMENT_UNREADABLE", "PDF_ENCRYPTED", "IMAGE_TOO_LARGE" }) {
        if (error.code == code)
            return true;
    }
    return false;
}

Result<JobRecord, std::string> create_job(const JobContext& context, std::string name, const fs::path& source,
    SourceKind kind, OcrMode mode, UnreadableInput unreadable)
{
    JobStore& store = *context.jobs;
    std::string id = new_job_id();
    fs::path folder = store.root() / id;

    // The folder and the copy are made durable before the record that names them.
    if (auto made = create_folders_synced(folder); !made)
        return fail(made.error());

    // A creation that fails takes its folder with it: no job is made, and a
    // whole copy of the document would be left where no one looks.
    auto abandon = [&](std::string error) -> Result<JobRecord, std::string> {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return fail(std::move(error));
    };

    fs::path original = folder / original_file_name;
    std::error_code ec;
    fs::copy_file(source, original, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return abandon(fmt::format("无法保存文件：{}", os_error_text(ec)));
    if (auto synced = sync_file(original); !synced)
        return abandon(fmt::format("无法保存文件：{}", synced.error()));

    // An input no recognition could read makes no job either.
    if (unreadable == UnreadableInput::Refuse) {
        std::error_code size_ec;
        if (fs::file_size(original, size_ec) == 0 && !size_ec)
            return abandon(fmt::format("文件为空：{}", path_text(source)));
    }

    uint32_t count = 1;
    auto info = sidecar_call(*context.engine, "rasterize.info", Json { { "input", path_text(original) } },
        page_count_timeout);
    if (info.ok())
        count = page_count_from_info(*info);
    else if (unreadable == UnreadableInput::Refuse && engine_refuses_input(info.error()))
        return abandon(info.error().text());
    else
        emit_page_count_warning(info.error().text(), id);

    JobRecord record;
    record.id = id;
    record.owner = context.owner;
    record.name = std::move(name);
    record.kind = kind;
    record.mode = mode;
    record.state = JobState::Queued;
    record.created_at = now_iso();
    record.updated_at = now_iso();
    record.done_pages = 0;
    add_queued_pages(record, count);
    record.expires_at = expiry_from_now();

    auto inserted = insert_job(store, std::move(record));
    if (!inserted)
        return abandon(inserted.error().text());
    return std::move(inserted).value();
}

Result<std::string> submit_job(const JobContext& context, const SubmitArgs& args)
{
    // The path is checked first, so a missing file is reported even when the mode
    // is wrong too. A path with a NUL names no file: cut at the NUL it would name
    // another one.
    if (has_nul(args.path) || !kelpa::is_regular_file(fs::path(args.path)))
        return fail(fmt::format("文件不存在：{}", args.path));
    std::string name = submit_job_name(args.path, args.name);
    SourceKind kind = submit_job_kind(name, args.path);
    OcrMode mode = TRY(submit_job_mode(args.mode));
    auto record = TRY(create_job(context, name, fs::path(args.path), kind, mode, UnreadableInput::Refuse));
    return job_summary_to_json(job_summary(record));
}

} // namespace kelpa
