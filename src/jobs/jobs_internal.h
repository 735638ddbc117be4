#pragma once

// Shared by the files of src/jobs and their tests; other folders include jobs.h.

#include "jobs/jobs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

inline constexpr std::string_view job_record_file_name = "job.json";
// Temporary file of the start-up rewrite of `expiresAt`.
inline constexpr std::string_view job_rewrite_temp_name = "job.tmp";

// Fills the store's map from the job folders under its root, reading no
// `job.json` larger than the store's size limit.
Result<void, JobError> load_job_store(JobStore& store, std::string_view owner);
// Removes every `crops` folder under the jobs root; failures are ignored.
void clean_leftover_crops(const JobStore& store);
// Removes what interrupted runs left in the jobs root: folders named as jobs
// that hold no `job.json` (creations that never finished), and the temporary
// files of record writes in job folders. Failures are ignored.
void clean_leftover_files(const JobStore& store);

// "<id>.deleting": a job folder on its way out (`set_job_aside`).
std::string deleting_folder_name(std::string_view id);
// The job id of a folder set aside by a deletion, none for any other name.
std::optional<std::string> deleting_job_id(std::string_view folder_name);

// ".job-<id>.tmp", the temporary file of `save_job`.
std::string save_temp_name(std::string_view id);

// After a refused write: the record in memory goes back to what its `job.json`
// holds (its place in the submission order stays); unchanged when that cannot
// be read.
void revert_to_saved(const JobStore& store, JobRecord& record);

// Makes the counts of a record agree with its pages: `totalPages` is the number
// of pages, `donePages` the pages done, and `limitedPages` at most the pages not
// done. Answers what it changed ("donePages 99 → 1"), nothing when they agreed.
std::vector<std::string> repair_page_counts(JobRecord& record);

// The `error` a job whose run ended without its final state written is loaded
// with: the message of the mark in `folder` (`job_end_mark_name`), or a fixed
// one when the mark holds no whole message.
std::string read_job_end_mark(const fs::path& folder);
// Writes the mark with `message` and a line feed, synced; as much of it as the
// disk takes.
Result<void> write_job_end_mark(const fs::path& folder, std::string_view message);
// True when the job folder holds the mark.
bool has_job_end_mark(const fs::path& folder);
// Removes the mark, if any; failures are ignored.
void remove_job_end_mark(const fs::path& folder);

} // namespace kelpa
