#pragma once

// Shared by the files of src/jobs and their tests; other folders include jobs.h.

#include "jobs/jobs.h"

#include <string>
#include <string_view>

namespace kelpa {

inline constexpr std::string_view job_record_file_name = "job.json";
// Temporary file of the start-up rewrite of `expiresAt`.
inline constexpr std::string_view job_rewrite_temp_name = "job.tmp";

// Fills the store's map from the job folders under its root; `size_limit` is the
// largest `job.json` that is read (tests use a small one).
Result<void, JobError> load_job_store(JobStore& store, std::string_view owner, uint64_t size_limit = job_record_size_limit);
// Removes every `crops` folder under the jobs root; failures are ignored.
void clean_leftover_crops(const JobStore& store);

// "job_x" -> "job_x.corrupt", "a.b" -> "a.corrupt", ".hidden" -> ".hidden.corrupt".
std::string corrupt_folder_name(std::string_view name);
// True when the name's extension (after its last dot, unless that dot comes
// first) is "corrupt".
bool has_corrupt_extension(std::string_view name);

// ".job-<id>.tmp", the temporary file of `save_job`.
std::string save_temp_name(std::string_view id);

} // namespace kelpa
