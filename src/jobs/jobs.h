#pragma once

// The job store: every job of the running profile in memory, each mirrored into
// `<root>/<job id>/job.json`, with the job commands and the "ocr-page" handler.
//
// Locking: the store has one mutex over its map. Every change of an existing
// job goes through the store's operations below (`update_job`, `try_update_job`,
// `DeferredJobWrites`, `finish_job_run`), each of which holds the mutex from the
// lookup to the end of its synced write of `job.json`. Code that needs the map
// directly (job creation's insertion, the worker's pick of a job, the runner's
// reads) takes the mutex with `JobStore::with_records`, and a change it makes
// follows the first rule below. Nothing here calls the engine or takes another
// lock while holding it.
//
// When a change of a job reaches the disk. There are two kinds of write:
//  - A change through `update_job` or `try_update_job` (every command, the
//    worker taking a job, a cancellation) is written first: the map takes it
//    only once its `job.json` is on disk. A refused write leaves the job as the
//    disk has it and answers the error.
//  - The page results of a run (`DeferredJobWrites`, used by the runner) enter
//    the map at once, so that progress shows page by page, and reach `job.json`
//    at most once per `deferred_write_interval` (less often as the record grows:
//    `deferred_write_rate`) and when the run ends. Meanwhile the disk lags memory
//    by at most the pages of one such wait: a crash loses them,
//    and the next start, finding the job "running", queues it again and
//    recognises them anew. A refused write takes the job in memory back to what
//    `job.json` holds and answers the error; the run then fails.
// Either way nothing the disk refused stays shown. The end of a run
// (`finish_job_run`) is a change of the first kind with one exception: when its
// write is refused the job still ends, in memory "failed" with the reason, and a
// mark beside `job.json` (`job_end_mark_name`) keeps the next start from running
// it again unasked.

#include "base/files.h"
#include "base/result.h"
#include "base/sync.h"
#include "jobs/job_record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelpa {

// The error of every store operation and job command; `text()` is the sentence
// a command answers.
struct JobError {
    // NotFound is the job's; a job that lacks the page or block asked for
    // answers PageNotFound or BlockNotFound, which name the page.
    enum class Kind { NotFound, Forbidden, Running, Storage, Corrupt, PageNotFound, BlockNotFound };
    // What a running job refused: the sentence names the action the user tried.
    enum class Refused { Delete, Edit, Retry };
    Kind kind { Kind::NotFound };
    std::string detail; // for Storage and Corrupt
    Refused refused { Refused::Delete }; // for Running
    uint32_t page { 0 }; // for PageNotFound and BlockNotFound

    std::string text() const;

    static JobError not_found() { return { Kind::NotFound, {} }; }
    static JobError forbidden() { return { Kind::Forbidden, {} }; }
    // "任务正在运行，无法删除"; the edits and the retries refuse in their own words.
    static JobError running(Refused refused = Refused::Delete) { return { Kind::Running, {}, refused }; }
    static JobError storage(std::string detail) { return { Kind::Storage, std::move(detail) }; }
    static JobError corrupt(std::string detail) { return { Kind::Corrupt, std::move(detail) }; }
    // "第 {page} 页不存在".
    static JobError page_not_found(uint32_t page) { return { Kind::PageNotFound, {}, Refused::Delete, page }; }
    // "第 {page} 页没有这个文本块".
    static JobError block_not_found(uint32_t page) { return { Kind::BlockNotFound, {}, Refused::Delete, page }; }

    bool operator==(const JobError&) const = default;
};

using JobMap = std::map<std::string, JobRecord>;

// Jobs root folder, `<data dir>/jobs`, as a folder name.
inline constexpr std::string_view jobs_folder_name = "jobs";
// A `job.json` larger than this is not read at start, and no write makes one.
inline constexpr uint64_t job_record_size_limit = 512ull * 1024 * 1024;

class JobStore {
public:
    // An empty store over `root`; `open_job_store` is the way to fill one from
    // disk. `record_size_limit` bounds `job.json` when it is read and written
    // (tests use a small one).
    explicit JobStore(fs::path root, uint64_t record_size_limit = job_record_size_limit)
        : m_root(std::move(root))
        , m_record_size_limit(record_size_limit)
    {
    }
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    const fs::path& root() const { return m_root; }
    uint64_t record_size_limit() const { return m_record_size_limit; }
    // The job worker's one-permit wake-up: signalled by job creation and retries.
    Notify& wake() { return m_wake; }

    // Runs `f(JobMap&)` with the store's mutex held and answers what `f` answers.
    // Keep `f` short and free of engine calls and other locks; the mutex is not
    // recursive, so `f` must not call the store's operations (load_job,
    // update_job, ...). Records in the map are changed only here, and nothing may
    // keep a reference into the map after `f` returns (hand out copies).
    template<class F>
    decltype(auto) with_records(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_records);
    }

    // True while `id` is the job named by a live `RecognisingJob` of this store.
    bool is_recognising(std::string_view id) const;

private:
    friend class RecognisingJob;

    fs::path m_root;
    uint64_t m_record_size_limit;
    std::mutex m_mutex;
    JobMap m_records;
    Notify m_wake;
    // Its own lock: asked while the engine works, never together with `m_mutex`.
    mutable std::mutex m_recognising_mutex;
    std::string m_recognising;
};

// The job whose page images or pages are with the engine right now: the runner
// names it around its engine calls, so that cancelling exactly that job can stop
// the engine, and cancelling any other job leaves the engine's work alone. One
// job at a time: the store has one engine.
class RecognisingJob {
public:
    RecognisingJob(JobStore& store, std::string id);
    ~RecognisingJob();
    RecognisingJob(const RecognisingJob&) = delete;
    RecognisingJob& operator=(const RecognisingJob&) = delete;

private:
    JobStore& m_store;
};

// Byte limits of the text edits.
inline constexpr size_t job_text_limit = 5'000'000;
inline constexpr size_t block_text_limit = 200'000;

// Creates the jobs root, loads every readable `job.json` of `owner` and removes
// what interrupted runs left: `crops` folders, job folders without a record (a
// creation that never finished) and temporary record files. On the way it
// re-queues interrupted jobs, loads a job whose run ended unsaved (the mark
// `job_end_mark_name`) as "failed", repairs counts that contradict the pages,
// clears expiry instants without retention (writing back what it changed, a
// re-queue alone aside), and sets aside, with the reason in the log, every
// folder whose record cannot be used (unreadable, too large, no regular file,
// not a valid record) under the extension `corrupt`. Folders a deletion set
// aside wait for `finish_interrupted_deletions`. Blocks until done.
Result<std::shared_ptr<JobStore>, JobError> open_job_store(const fs::path& root, std::string_view owner);

// A clone of the job `id`; NotFound, or Forbidden when another profile owns it.
Result<JobRecord, JobError> load_job(JobStore& store, std::string_view id, std::string_view owner);
// The next number of the store's submission order (process-wide, from 1).
uint64_t next_job_sequence();
// Summaries of `owner`'s jobs, newest first (`submitted_before`, reversed).
std::vector<JobSummary> list_job_summaries(JobStore& store, std::string_view owner);
// Writes `<root>/<record.id>/job.json` through `.job-<id>.tmp` (synced, then renamed).
// A record larger than the store's size limit is refused (Storage) and nothing
// is written. Once written, a mark of a run whose end could not be written
// (`job_end_mark_name`) goes: `job.json` now says it all. Takes no lock: callers
// changing a job in the map hold the store's mutex around it.
Result<void, JobError> save_job(const JobStore& store, const JobRecord& record);
// Under the store's mutex: finds `id`, applies `change` to a copy, stamps
// `updatedAt`, writes `job.json` and only then puts the copy in the map; answers
// a clone. Checks neither owner nor state. When the write fails the map keeps
// the record as it was and the write's error is answered.
Result<JobRecord, JobError> update_job(JobStore& store, std::string_view id, const std::function<void(JobRecord&)>& change);
// As `update_job`, for changes that must check the record under the mutex first:
// when `change` answers an error, nothing is stamped, written or kept and that
// error is answered.
Result<JobRecord, JobError> try_update_job(JobStore& store, std::string_view id,
    const std::function<Result<void, JobError>(JobRecord&)>& change);
JobRecord clone_job_record(const JobRecord& record);
// The job's record as its `job.json` holds it now, read and checked as at start;
// the map is not touched. What a change kept in memory goes back to when the
// write that was to carry it is refused.
Result<JobRecord, JobError> read_saved_job(const JobStore& store, std::string_view id);

// How often, at most, a run's page results are written (see above).
inline constexpr std::chrono::milliseconds deferred_write_interval { 1'000 };
// Bytes a second that a run's writes of its record come to, at most, on average:
// after each write the next waits for the interval or until this rate pays for
// the bytes just written, whichever is longer. A record grows with its pages, so
// a long document is written less often as it grows (a 27 MiB record of 10,000
// pages about every 100 s, not every second), and a crash costs about the same
// share of the pages done whatever the document's length.
inline constexpr uint64_t deferred_write_rate = 256 * 1024;

// The writes of one run's page results, the second kind of write above.
class DeferredJobWrites {
public:
    // `bytes_per_second` 0: no rate, every write waits for the interval alone.
    DeferredJobWrites(JobStore& store, std::string id, std::chrono::milliseconds interval = deferred_write_interval,
        uint64_t bytes_per_second = deferred_write_rate);

    // Under the store's mutex: applies `change` to the job in the map, stamps
    // `updatedAt`, and writes `job.json` when the wait after the last write (the
    // interval, or longer for a large record: `deferred_write_rate`) is over.
    // NotFound when the job is gone. When the write is refused, the job in
    // memory goes back to what `job.json` holds and the write's error is answered.
    Result<void, JobError> change(const std::function<void(JobRecord&)>& change);
    // Writes the changes not written yet, if any, unless the job is gone or still
    // running: the end of the run (`finish_job_run`) then writes them with the
    // job's final state. A refused write as in `change`.
    Result<void, JobError> flush();

private:
    JobStore& m_store;
    std::string m_id;
    std::chrono::milliseconds m_interval;
    uint64_t m_rate;
    // The wait after the last write before the next.
    std::chrono::milliseconds m_gap;
    Clock::time_point m_last;
    bool m_pending { false };
};

// The final state of a run, written only while the job is still running: a
// cancellation, a retry or an edit of the state that came in meanwhile is never
// overwritten. The write also carries the page results not written yet; it
// stamps `updatedAt` and the job's retention (`expiresAt`). Nothing happens to a
// job that is gone or no longer running.
//
// When the disk refuses the write, the error is logged and answered, memory
// goes back to what `job.json` holds, and the run ends there all the same: the
// job becomes "failed" in memory, with `error` naming the outcome's message (if
// any) and "任务结果未能保存：" with the reason, so that the window says so; a
// job left "running" without a run could be neither retried nor deleted. The
// same text goes into the mark `job_end_mark_name` beside `job.json`, from which
// the next start loads the job "failed" with it instead of queuing it again.
Result<void, JobError> finish_job_run(JobStore& store, std::string_view id, JobState state,
    std::optional<std::string> error, uint32_t limited_pages = 0);
// The mark of a run whose final state could not be written, in its job folder.
inline constexpr std::string_view job_end_mark_name = "job.ended";

// The first step of every removal of a job, one step under the store's mutex:
// finds `id` (NotFound), lets `check` refuse, renames the job's folder to
// `<id>.deleting` and takes the record out of the map. From then on the job is
// gone, and a crash is finished at the next start (`finish_interrupted_deletions`).
// Answers the folder set aside; when the job's folder was gone already, an empty
// one stands in for it, so that a crash still leaves the mark. When the folder
// cannot be renamed, nothing has changed.
struct JobAside {
    fs::path folder;
    bool had_folder { true }; // false: the job's folder was gone already
};
Result<JobAside, JobError> set_job_aside(JobStore& store, std::string_view id,
    const std::function<Result<void, JobError>(const JobRecord&)>& check);
// Removes a folder that `set_job_aside` set aside, with everything in it.
Result<void, JobError> discard_job_folder(const fs::path& aside);

// The page count (`totalPages`) of every job of the store, by id.
using JobPageCounts = std::unordered_map<std::string, uint32_t>;
JobPageCounts job_page_counts(JobStore& store);

// What keeps jobs by id besides the store (the book library): told when a job
// is removed, before its folder goes.
class JobReferences {
public:
    virtual ~JobReferences() = default;
    // Drops every mention of `job_id`; the error is the user's sentence, and
    // the job's folder then stays aside for the next start to finish. `pages`
    // are the page counts of the jobs as they stood before the removal, the
    // removed job's included; what is numbered by page (a book's table of
    // contents) follows its pages with them, and is left as it is without them.
    virtual Result<void, std::string> forget_job(std::string_view job_id, const JobPageCounts& pages = {}) = 0;
};
// WARN "无法读取页数，按单页处理" at the runner target, with `error` and `id`.
void emit_page_count_warning(const std::string& error_text, std::string_view job_id);

// `donePages` = `count_done_pages`; `text` = `rebuild_job_text`.
void recount_job_progress(JobRecord& record);
// Grows the job to `total` pages: queued, empty pages numbered from its
// `total_pages` + 1, and `total_pages` set to `total`. Nothing when it has as many.
void add_queued_pages(JobRecord& record, uint32_t total);
// The pages in state done.
uint32_t count_done_pages(const std::vector<PageResult>& pages);
// Sets the job's `text` from its pages: `nonempty_page_texts` joined by a blank line.
void rebuild_job_text(JobRecord& record);
// Each page text trimmed of Unicode white space, empty ones left out, in list order.
std::vector<std::string> nonempty_page_texts(const std::vector<PageResult>& pages);
// The elements of a page's `lines` that carry text: objects whose "text" is a
// string that is not blank (Unicode white space), in array order; none when
// `lines` is not an array. Every reader of recognised lines keeps these.
std::vector<const Json*> lines_with_text(const Json& lines);
// Member `key` of a line's "bbox" as a floating-point number: 0.0 when `bbox` is
// not an object or the member is missing or no JSON number.
double bbox_number(const Json& bbox, std::string_view key);
// The page text made from the elements of `lines`, as recognition builds it:
// `lines_with_text`, their texts untrimmed; neighbours that name the same layout
// block (equal "block" strings) are joined by a line feed, everything else by a
// blank line. Elements without a "block" stand alone.
std::string join_block_texts(const Json& lines);

// The store operations behind `save_page_text` and `save_block` (limits are the
// commands' affair). All checks (owner, running, finished, page, block) are made
// under the store's mutex, in the same step as the change.
Result<JobRecord, JobError> set_page_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view text);
Result<JobRecord, JobError> set_block_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view block, std::string_view text);

// Commands, called by the dispatcher with checked arguments. Each answers the
// JSON text of its answer (a string answer is quoted JSON text) or the
// user-facing error sentence.
Result<std::string> list_jobs(JobStore& store, std::string_view owner);
Result<std::string> get_job(JobStore& store, std::string_view owner, std::string_view id);
Result<std::string> page_image(JobStore& store, std::string_view owner, std::string_view id, uint32_t index);
Result<std::string> page_path(JobStore& store, std::string_view owner, std::string_view id, uint32_t index);
// Replaces the job text whatever the job's state; the owner is not examined
// (the store holds only the running profile's jobs).
Result<std::string> save_job_text(JobStore& store, std::string_view id, std::string_view text);
Result<std::string> save_page_text(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view text);
Result<std::string> save_block(JobStore& store, std::string_view owner, std::string_view id, uint32_t page,
    std::string_view block, std::string_view text);

// The page image file of a job: `<root>/<id>/pages/page-001.jpg`.
fs::path page_image_path(const JobStore& store, std::string_view id, uint32_t index);

// The "ocr-page" URI scheme.
struct SchemeResponse {
    int status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct PageImageRequest {
    std::string job_id;
    uint32_t page { 0 };
};

// Request path ("/<job id>/<page>", percent-encoded) to job id and page number;
// none for anything else (empty id, "/", "\\", "..", control characters, page 0).
std::optional<PageImageRequest> percent_decode_path(std::string_view request_path);
// 404, "text/plain; charset=utf-8", "page not found".
SchemeResponse page_not_found_response();
// 200 with the JPEG bytes and "max-age=600", or the 404 response for every
// failure. `store` is null before set-up has finished.
SchemeResponse serve_page_image(JobStore* store, std::string_view owner, std::string_view request_path);

} // namespace kelpa
