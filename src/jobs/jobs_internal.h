#pragma once

// Shared by the files of src/jobs and their tests; other folders include jobs.h.

#include "jobs/jobs.h"

#include <optional>
#include <string>
#include <string_view>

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

// "job_x" -> "job_x.corrupt", "a.b" -> "a.corrupt", ".hidden" -> ".hidden.corrupt".
std::string corrupt_folder_name(std::string_view name);
// True when the name's extension (after its last dot, unless that dot comes
// first) is "corrupt".
bool has_corrupt_extension(std::string_view name);

// ".job-<id>.tmp", the temporary file of `save_job`.
std::string save_temp_name(std::string_view id);

} // namespace kelpa
