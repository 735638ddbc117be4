// Removing a job so that no crash can split it: the job's folder is renamed
// aside and the record leaves the map in one step under the store's mutex; the
// books and the folder follow, and the next start finishes what a crash cut off.

#include "jobs/job_lifecycle.h"
#include "jobs/jobs_internal.h"

#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

namespace kelpa {

namespace {

constexpr std::string_view deleting_extension = ".deleting";

} // namespace

std::string deleting_folder_name(std::string_view id) { return std::string(id) + std::string(deleting_extension); }

std::optional<std::string> deleting_job_id(std::string_view folder_name)
{
    if (!folder_name.ends_with(deleting_extension))
        return std::nullopt;
    auto id = folder_name.substr(0, folder_name.size() - deleting_extension.size());
    if (!is_job_id(id))
        return std::nullopt;
    return std::string(id);
}

Result<JobAside, JobError> set_job_aside(JobStore& store, std::string_view id,
    const std::function<Result<void, JobError>(const JobRecord&)>& check)
{
    return store.with_records([&](JobMap& records) -> Result<JobAside, JobError> {
        auto it = records.find(std::string(id));
        if (it == records.end())
            return Failure(JobError::not_found());
        TRY_VOID(check(it->second));
        // Map keys are folder names that loading checked or creation made.
        fs::path folder = store.root() / it->first;
        JobAside aside { store.root() / deleting_folder_name(it->first) };
        if (std::rename(folder.c_str(), aside.folder.c_str()) != 0) {
            if (errno != ENOENT)
                return Failure(JobError::storage(os_error_text(errno)));
            // Removed by hand already: an empty folder keeps the mark for the books.
            aside.had_folder = false;
            std::error_code ignored;
            fs::create_directory(aside.folder, ignored);
        }
        (void)sync_folder(store.root());
        records.erase(it);
        return aside;
    });
}

Result<void, JobError> discard_job_folder(const fs::path& aside)
{
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec)
        return Failure(JobError::storage(os_error_text(ec)));
    return {};
}

void finish_interrupted_deletions(JobStore& jobs, JobReferences& books)
{
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(jobs.root(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        if (auto id = deleting_job_id(it->path().filename().native()))
            found.emplace_back(std::move(*id), it->path());
    }
    for (auto const& entry : found) {
        // Named apart from a structured binding: clang 14, which builds the
        // sanitizer suites, cannot capture one in a lambda.
        auto const& id = entry.first;
        auto const& folder = entry.second;
        // A job of that id that is still loaded is not the one being deleted:
        // its books keep it.
        bool loaded = jobs.with_records([&](JobMap& records) { return records.contains(id); });
        if (!loaded) {
            if (auto detached = books.forget_job(id); !detached) {
                log_warn(log_target::jobs, "无法完成上次中断的删除", { field("error", detached.error()), field("id", id) });
                continue;
            }
        }
        if (auto removed = discard_job_folder(folder); !removed) {
            log_warn(log_target::jobs, "无法完成上次中断的删除",
                { field("error", removed.error().text()), field("id", id) });
            continue;
        }
        log_info(log_target::jobs, "已完成上次中断的删除", { field("id", id) });
    }
}

} // namespace kelpa
