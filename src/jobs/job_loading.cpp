#include "jobs/jobs_internal.h"

#include "jobs/job_lifecycle.h"

#include "base/log.h"
#include "base/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kelpa {

namespace {

// Reads and checks one job folder's record. Every failure here makes the record
// unusable: the folder is then set aside.
Result<JobRecord, JobError> read_job_folder(const fs::path& folder, std::string_view name, uint64_t size_limit)
{
    // The size is checked before anything is read, so an oversized record costs
    // no memory; what is no file (a folder, a pipe, a device) is not read at all.
    auto text = read_record_file(folder / job_record_file_name, size_limit);
    if (!text) {
        auto const& error = text.error();
        switch (error.kind) {
        case RecordFileError::Kind::System:
            return Failure(JobError::storage(error.detail));
        case RecordFileError::Kind::NotRegular:
            return Failure(JobError::corrupt(fmt::format("{} {}", job_record_file_name, error.detail)));
        case RecordFileError::Kind::TooLarge:
            break;
        }
        return Failure(JobError::corrupt("记录过大"));
    }
    auto record = parse_job_record(*text);
    if (!record)
        return Failure(JobError::corrupt(record.error()));
    // Paths are built from the id later (save_job writes to `<root>/<id>`), so a
    // record may only name its own folder.
    if (!is_job_id(record->id))
        return Failure(JobError::corrupt("任务 id 格式无效"));
    if (record->id != name)
        return Failure(JobError::corrupt("任务 id 与文件夹名不一致"));
    return std::move(record).value();
}

// The start-up rewrite through `job.tmp`; answers the error text on failure.
Result<void, JobError> rewrite_record(const fs::path& folder, const JobRecord& record)
{
    std::string bytes;
    try {
        bytes = job_record_to_json(record, JsonStyle::Pretty);
    } catch (std::exception const& e) {
        return Failure(JobError::corrupt(e.what()));
    }
    auto written = write_file_atomic(folder, job_rewrite_temp_name, job_record_file_name, bytes);
    if (!written)
        return Failure(JobError::storage(written.error()));
    return {};
}

} // namespace

namespace {

struct Candidate {
    std::string name;
    fs::path folder;
    std::optional<Result<JobRecord, JobError>> read;
};

// Reads and parses the candidates' records on a few threads: parsing dominates
// the start-up of a long history. What follows from each record (log events,
// renames, rewrites) happens afterwards, one folder at a time in listing order.
void read_candidates(std::vector<Candidate>& candidates, uint64_t size_limit)
{
    std::atomic<size_t> next { 0 };
    auto work = [&] {
        for (size_t i = next++; i < candidates.size(); i = next++) {
            auto& c = candidates[i];
            try {
                c.read = read_job_folder(c.folder, c.name, size_limit);
            } catch (std::exception const& e) {
                c.read = Result<JobRecord, JobError>::failure(JobError::corrupt(e.what()));
            }
        }
    };
    size_t threads = std::min<size_t>({ std::max(1u, std::thread::hardware_concurrency()), 8, candidates.size() });
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (auto& helper : helpers)
        helper.join();
}

} // namespace

namespace {

// Numbers the loaded jobs in submission order: `createdAt`, then the time the
// input was copied in, then the id.
void number_loaded_jobs(JobMap& loaded, const std::map<std::string, fs::file_time_type>& copied)
{
    std::vector<JobRecord*> order;
    order.reserve(loaded.size());
    for (auto& [key, record] : loaded)
        order.push_back(&record);
    auto copied_at = [&](const JobRecord* record) {
        auto it = copied.find(record->id);
        return it == copied.end() ? fs::file_time_type::min() : it->second;
    };
    std::sort(order.begin(), order.end(), [&](const JobRecord* a, const JobRecord* b) {
        if (a->created_at != b->created_at)
            return a->created_at < b->created_at;
        if (copied_at(a) != copied_at(b))
            return copied_at(a) < copied_at(b);
        return a->id < b->id;
    });
    for (auto* record : order)
        record->sequence = next_job_sequence();
}

} // namespace

Result<JobRecord, JobError> read_saved_job(const JobStore& store, std::string_view id)
{
    return read_job_folder(store.root() / std::string(id), id, store.record_size_limit());
}

Result<void, JobError> load_job_store(JobStore& store, std::string_view owner)
{
    uint64_t size_limit = store.record_size_limit();
    const fs::path& root = store.root();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec)
        return Failure(JobError::storage(os_error_text(ec)));

    std::vector<Candidate> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& entry = *it;
        std::error_code type_ec;
        // Links to folders count as not a folder.
        auto status = entry.symlink_status(type_ec);
        if (type_ec || !fs::is_directory(status))
            continue;
        std::string name = entry.path().filename().native();
        if (name.empty() || !is_valid_utf8(name))
            continue;
        // Folders set aside at an earlier start are never read again, and those
        // of deletions on their way out are no jobs.
        if (has_corrupt_extension(name) || deleting_job_id(name))
            continue;
        // A folder without a record is a creation that never finished (the
        // clean-up removes it); anything there by that name is read, and set
        // aside with the reason when it is no record.
        std::error_code record_ec;
        if (!fs::exists(fs::symlink_status(entry.path() / job_record_file_name, record_ec)))
            continue;
        candidates.push_back(Candidate { std::move(name), entry.path(), std::nullopt });
    }
    if (ec)
        return Failure(JobError::storage(os_error_text(ec)));

    read_candidates(candidates, size_limit);

    bool retention = job_ttl_hours().has_value();
    JobMap loaded;
    // When each job's input was copied in: the order of submissions made within one second.
    std::map<std::string, fs::file_time_type> copied;
    for (auto& candidate : candidates) {
        auto const& name = candidate.name;
        auto const& folder = candidate.folder;
        auto& read = *candidate.read;
        if (!read) {
            log_warn(log_target::jobs, "跳过损坏的任务记录",
                { field("error", read.error().text()), field("dir", path_text(folder)) });
            (void)set_folder_aside_as_corrupt(folder);
            continue;
        }
        JobRecord record = std::move(read).value();
        if (record.owner != owner) {
            log_info(log_target::jobs, "跳过其他本地 profile 的历史任务", { field("id", name), field("owner", owner) });
            continue;
        }
        // What the start changes of the record is written back at once, except a
        // re-queue alone, which `job.json` gets with the job's next write.
        bool rewrite = false;
        bool ended = has_job_end_mark(folder);
        auto repairs = repair_page_counts(record);
        if (!repairs.empty()) {
            // Counts that contradict the pages are never shown as they stand.
            log_warn(log_target::jobs, "任务记录的页数与页面不符，已按页面修正",
                { field("id", name), field("repairs", fmt::format("{}", fmt::join(repairs, "，"))) });
            rewrite = true;
        }
        if (record.state == JobState::Running && ended) {
            // The run ended, but its final state never reached `job.json`: the
            // job is not run again unasked.
            record.state = JobState::Failed;
            record.error = read_job_end_mark(folder);
            log_warn(log_target::jobs, "上次运行的结果未能保存，任务不再自动识别",
                { field("id", name), field("error", *record.error) });
            rewrite = true;
        } else if (record.state == JobState::Running) {
            record.state = JobState::Queued;
            record.error = "上次运行被中断，已重新排队";
        } else if (ended) {
            remove_job_end_mark(folder); // `job.json` was written after it
        }
        bool expiry_cleared = !retention && record.expires_at != 0;
        if (expiry_cleared)
            record.expires_at = 0;
        if (rewrite || expiry_cleared) {
            if (auto rewritten = rewrite_record(folder, record); !rewritten) {
                log_warn(log_target::jobs, rewrite ? "无法写回修正后的任务记录" : "无法写回过期时间",
                    { field("error", rewritten.error().text()), field("id", name) });
            } else if (ended) {
                remove_job_end_mark(folder);
            }
        }
        std::error_code time_ec;
        auto when = fs::last_write_time(folder / original_file_name, time_ec);
        copied[name] = time_ec ? fs::file_time_type::min() : when;
        loaded.insert_or_assign(name, std::move(record));
    }
    number_loaded_jobs(loaded, copied);

    size_t count = store.with_records([&](JobMap& records) {
        records = std::move(loaded);
        return records.size();
    });
    log_info(log_target::jobs, "任务仓库已加载", { field("count", count), field("root", path_text(root)) });
    return {};
}

void clean_leftover_crops(const JobStore& store)
{
    std::error_code ec;
    fs::directory_iterator it(store.root(), ec);
    if (ec)
        return;
    size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Only real job folders: a link in the jobs root must not lead the
        // clean-up into folders elsewhere.
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        fs::path crops = it->path() / "crops";
        if (!kelpa::is_directory(crops))
            continue;
        std::error_code remove_ec;
        fs::remove_all(crops, remove_ec);
        if (!remove_ec)
            ++removed;
    }
    if (removed > 0)
        log_info(log_target::jobs, "清理上次运行遗留的裁切图", { field("removed", removed) });
}

void clean_leftover_files(const JobStore& store)
{
    std::error_code ec;
    fs::directory_iterator it(store.root(), ec);
    size_t folders = 0;
    size_t files = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        std::string name = it->path().filename().native();
        if (!is_job_id(name))
            continue;
        std::error_code remove_ec;
        if (!fs::exists(fs::symlink_status(it->path() / job_record_file_name, type_ec))) {
            // A creation that never got its record written: never a job, and a
            // whole copy of the document.
            fs::remove_all(it->path(), remove_ec);
            if (!remove_ec)
                ++folders;
            continue;
        }
        for (auto const& temp : { save_temp_name(name), std::string(job_rewrite_temp_name) }) {
            fs::path path = it->path() / temp;
            if (!fs::is_regular_file(fs::symlink_status(path, type_ec)))
                continue;
            if (fs::remove(path, remove_ec))
                ++files;
        }
    }
    if (folders > 0)
        log_info(log_target::jobs, "清理未完成创建的任务目录", { field("removed", folders) });
    if (files > 0)
        log_info(log_target::jobs, "清理上次运行遗留的临时文件", { field("removed", files) });
}

Result<std::shared_ptr<JobStore>, JobError> open_job_store(const fs::path& root, std::string_view owner)
{
    if (auto made = create_folders_synced(root); !made)
        return Failure(JobError::storage(made.error()));
    auto store = std::make_shared<JobStore>(root);
    TRY_VOID(load_job_store(*store, owner));
    clean_leftover_crops(*store);
    clean_leftover_files(*store);
    return store;
}

} // namespace kelpa
