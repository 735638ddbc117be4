#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

enum class JobState { Queued, Running, Done, Failed, Cancelled };
enum class SourceKind { Pdf, Image };
enum class OcrMode { Tibetan, Books };

std::string_view to_word(JobState state);
std::string_view to_word(SourceKind kind);
std::string_view to_word(OcrMode mode);
bool is_finished(JobState state); // done, failed or cancelled

// Reading of the words: the exact word or {"word": null}; "paddle" reads as books.
std::optional<JobState> read_job_state(const Json& value);
std::optional<SourceKind> read_source_kind(const Json& value);
std::optional<OcrMode> read_ocr_mode(const Json& value);

struct PageDimensions {
    double width { 0 };
    double height { 0 };
};

struct PageResult {
    uint32_t index { 0 };
    JobState state { JobState::Queued };
    std::string text;
    Json lines; // the engine's line and block output, null when there is none
    std::optional<std::string> error;
    std::optional<PageDimensions> dimensions;
    std::optional<Json> segmentation;
    // What made the engine's reading of the page suspicious (fixed texts of the engine), in
    // its order. Stored as `warnings` only when there is one.
    std::vector<std::string> warnings;
    // The text was changed by hand since the page was last recognised. Stored as
    // `edited` only when true; a new recognition result clears it.
    bool edited { false };
};

struct JobRecord {
    std::string id;
    std::string owner;
    std::string name;
    SourceKind kind { SourceKind::Pdf };
    OcrMode mode { OcrMode::Tibetan };
    JobState state { JobState::Queued };
    std::string created_at;
    std::string updated_at;
    uint32_t total_pages { 0 };
    uint32_t done_pages { 0 };
    std::vector<PageResult> pages;
    std::string text;
    std::optional<std::string> error;
    int64_t expires_at { 0 };
    // Pages that the page limit left out of the last run: not rendered, not sent to
    // the engine, still queued. Stored as `limitedPages` only when above 0.
    uint32_t limited_pages { 0 };
    // The order in which the store received the job, so that jobs made within
    // one second of `createdAt` keep their order. Kept in memory only.
    uint64_t sequence { 0 };
};

// Submission order: `createdAt`, then the order the store received the jobs,
// then the id (only jobs the store has never numbered get that far).
bool submitted_before(const JobRecord& a, const JobRecord& b);

struct JobSummary {
    std::string id;
    std::string name;
    SourceKind kind { SourceKind::Pdf };
    OcrMode mode { OcrMode::Tibetan };
    JobState state { JobState::Queued };
    uint32_t total_pages { 0 };
    uint32_t done_pages { 0 };
    double progress { 0 };
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> error;
    // Pages whose reading the engine warned about; answered as `warnedPages` only when above 0.
    uint32_t warned_pages { 0 };
    // Pages whose text was changed by hand; answered as `editedPages` only when above 0.
    uint32_t edited_pages { 0 };
};

// The pages whose text was changed by hand since they were last recognised.
uint32_t count_edited_pages(const std::vector<PageResult>& pages);

JobSummary job_summary(const JobRecord& record);

// Stored form: pretty-printed, two-space indent, keys in declaration order, no final newline.
std::string job_record_to_json(const JobRecord& record, JsonStyle style = JsonStyle::Pretty);
void write_job_record(JsonWriter& writer, const JobRecord& record);
void write_page_result(JsonWriter& writer, const PageResult& page);
// Compact answer form of a summary, and of a list of summaries.
std::string job_summary_to_json(const JobSummary& summary);
std::string job_summaries_to_json(const std::vector<JobSummary>& summaries);
void write_job_summary(JsonWriter& writer, const JobSummary& summary);

// Strict reader of the stored form; the message names the cause and where.
Result<JobRecord> parse_job_record(std::string_view text);

// Retention in hours from KELPA_OCR_JOB_TTL_HOURS (at least 1), read at every call.
std::optional<int64_t> job_ttl_hours();
// Parses a retention text as KELPA_OCR_JOB_TTL_HOURS is parsed.
std::optional<int64_t> parse_ttl_hours(std::string_view text);
// The expiresAt of a job created or finished now: 0 without retention.
int64_t expiry_from_now();
int64_t expiry_from(int64_t now, std::optional<int64_t> hours);

std::string new_job_id();
bool is_job_id(std::string_view id);

// The page image file name: "page-001.jpg", at least three digits.
std::string page_image_name(uint32_t index);

} // namespace kelpa
