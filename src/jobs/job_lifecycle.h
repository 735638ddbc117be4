#pragma once

// The course of a job from the outside: creation from a file, retry of the job
// or of one page, cancellation and deletion. Creation is shared by the
// `submit_job` command and the HTTP document upload.

#include "base/files.h"
#include "base/result.h"
#include "jobs/job_context.h"
#include "jobs/job_record.h"
#include "jobs/jobs.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

struct SidecarError;

// The argument record of `submit_job` (under the key `args`).
struct SubmitArgs {
    std::string path;
    std::optional<std::string> name;
    std::optional<std::string> mode;
};

// Time the engine gets to count a document's pages.
inline constexpr std::chrono::milliseconds page_count_timeout { 30'000 };
// The name of the input's copy inside a job folder.
inline constexpr std::string_view original_file_name = "original";

// The display name, kind and mode `submit_job` chooses (the path is not examined).
std::string submit_job_name(std::string_view path, const std::optional<std::string>& name);
SourceKind submit_job_kind(std::string_view name, std::string_view path);
// "tibetan" for none, empty or blank; "books" for "books" and "paddle"; anything
// else is "未知的识别入口：{}" with the trimmed text.
Result<OcrMode> submit_job_mode(const std::optional<std::string>& mode);

// The page count of a "rasterize.info" result: a non-negative integer `pages`
// (0 counts as 1); anything else gives 1.
uint32_t page_count_from_info(const Json& result);

// Command: checks the path, chooses name, kind and mode and creates the job;
// a file the engine cannot read is refused with the engine's reason.
// Answers the new job's summary as compact JSON.
Result<std::string> submit_job(const JobContext& context, const SubmitArgs& args);

// What job creation does with an input that the engine says it can never read.
enum class UnreadableInput {
    OnePage, // the job is made with one page; its recognition will report the fault
    Refuse,  // no job: the engine's sentence is the answer
};

// True for an engine answer that refuses the input itself (its format, an
// unreadable or encrypted document, an oversized image), as opposed to an
// engine that could not be asked.
bool engine_refuses_input(const SidecarError& error);

// Creates a queued job from `source`: its folder, the copy `original`, the page
// count from the engine (one page when it cannot be had), `job.json`, the entry
// in the store, and a wake-up of the job worker. Errors are the user's sentence.
// With `Refuse`, an empty input or one the engine refuses makes no job (the
// folder is removed again).
Result<JobRecord, std::string> create_job(const JobContext& context, std::string name, const fs::path& source,
    SourceKind kind, OcrMode mode, UnreadableInput unreadable = UnreadableInput::OnePage);

// Writes the new record's `job.json`, then puts it into the map and wakes the worker.
Result<JobRecord, JobError> insert_job(JobStore& store, JobRecord record);

// What a retry of the whole job does with pages whose text was changed by hand.
enum class EditedPages {
    Recognise, // they are recognised again like the others, and the typed text is replaced
    Keep,      // they keep their text and count as done
};

// Store operations behind the commands; each checks owner and state.
// The job back in the queue: every page when all were done, else those not done;
// with `Keep`, pages changed by hand are left out of either and stay (or become) done.
Result<JobRecord, JobError> requeue_job(JobStore& store, std::string_view owner, std::string_view id,
    EditedPages edited = EditedPages::Recognise);
// The job and the page numbered `index` back in the queue, whatever the page's state.
Result<JobRecord, JobError> requeue_page(JobStore& store, std::string_view owner, std::string_view id, uint32_t index);
// A queued or running job becomes cancelled; a finished job is answered unchanged.
Result<JobRecord, JobError> mark_job_cancelled(JobStore& store, std::string_view owner, std::string_view id);
// At start, once the job store and the book library are open: every job folder
// a deletion had set aside is taken out of the books that still list the job,
// then removed. Failures are logged and left to the next start.
void finish_interrupted_deletions(JobStore& jobs, JobReferences& books);
// `mark_job_cancelled`, then, for a cancelled job, stops the engine when it is
// recognising that very job at this moment, and logs the cancellation.
Result<JobRecord, JobError> cancel_and_interrupt(const JobContext& context, std::string_view id);
// INFO "任务已取消，中断当前识别" with `id` and `stopped`.
void log_cancel_event(std::string_view id, bool stopped);

// Commands. Each answers the JSON text of its answer (a summary, or null for
// `delete_job`) or the user's sentence.
Result<std::string> retry_job(JobStore& store, std::string_view owner, std::string_view id,
    EditedPages edited = EditedPages::Recognise);
Result<std::string> retry_page(JobStore& store, std::string_view owner, std::string_view id, uint32_t index);
Result<std::string> cancel_job(const JobContext& context, std::string_view id);
Result<std::string> delete_job(JobStore& jobs, JobReferences& books, std::string_view owner, std::string_view id);

} // namespace kelpa
