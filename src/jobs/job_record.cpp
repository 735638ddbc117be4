/*
 * Converts job records between memory and JSON, derives the short summaries used in listings, and
 * works out expiry times. Writing and parsing are two halves of one format, so a key changed in
 * one must change in the other. Parsing stops at the first field that fails and checks fields one
 * by one; whether counts fit the pages, or the id fits its folder, is left to the code that loads
 * the store. The submission number is not part of the format and is given anew at each load.
 */
#include "jobs/job_record.h"

#include "base/environment.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace kelpa {

namespace {

// A word's position is the enumerator's value: `to_word` indexes by it and the readers cast it
// back. The order must follow the enum, or saved records would change their meaning.
constexpr std::array<std::string_view, 5> job_state_words { "queued", "running", "done", "failed", "cancelled" };
constexpr std::array<std::string_view, 2> source_kind_words { "pdf", "image" };
// Not parallel to `OcrMode`: the second and third words both mean `Books`. A record read with
// "paddle" is written back as "books".
constexpr std::array<std::string_view, 3> ocr_mode_words { "tibetan", "books", "paddle" };

// The cast is right only for a word list in enumerator order, which is why the mode has its own
// reader.
template<typename E>
Result<E> read_enum_field(const RecordReader& reader, std::string_view key, std::span<const std::string_view> words)
{
    auto index = TRY(reader.required_enum(key, words));
    return static_cast<E>(index);
}

// A record without a mode is still accepted, as Tibetan.
Result<OcrMode> read_mode_field(const RecordReader& reader)
{
    if (!reader.find("mode"))
        return OcrMode::Tibetan;
    auto index = TRY(reader.required_enum("mode", ocr_mode_words));
    return index == 0 ? OcrMode::Tibetan : OcrMode::Books;
}

Result<PageDimensions> read_dimensions(const RecordReader& reader)
{
    TRY_VOID(reader.check_object());
    PageDimensions d;
    d.width = TRY(reader.required_number("width"));
    d.height = TRY(reader.required_number("height"));
    return d;
}

// A failure in one page fails the whole record. Keys that are looked up with `find` may be absent,
// and the field then keeps the default of `PageResult`.
Result<PageResult> read_page(const RecordReader& reader)
{
    TRY_VOID(reader.check_object());
    PageResult page;
    page.index = TRY(reader.required_u32("index"));
    page.state = TRY(read_enum_field<JobState>(reader, "state", job_state_words));
    page.text = TRY(reader.string_or("text", ""));
    if (auto const* lines = reader.find("lines"))
        page.lines = *lines;
    page.error = TRY(reader.optional_string("error"));
    // The writer puts null for absent dimensions, so null has to read the same as a missing key.
    if (auto const* dims = reader.find("dimensions"); dims && !dims->is_null())
        page.dimensions = TRY(read_dimensions(reader.child("dimensions", *dims)));
    if (auto const* seg = reader.find("segmentation"); seg && !seg->is_null())
        page.segmentation = *seg;
    page.warnings = TRY(reader.optional_string_list("warnings"));
    if (reader.find("edited"))
        page.edited = TRY(reader.required_bool("edited"));
    return page;
}

} // namespace

std::string_view to_word(JobState state) { return job_state_words[static_cast<size_t>(state)]; }
std::string_view to_word(SourceKind kind) { return source_kind_words[static_cast<size_t>(kind)]; }
std::string_view to_word(OcrMode mode) { return mode == OcrMode::Tibetan ? "tibetan" : "books"; }

// Failed and cancelled count as finished too; only queued and running jobs are still open.
bool is_finished(JobState state)
{
    return state == JobState::Done || state == JobState::Failed || state == JobState::Cancelled;
}

std::optional<JobState> read_job_state(const Json& value)
{
    auto i = read_enum_word(value, job_state_words);
    if (!i)
        return std::nullopt;
    return static_cast<JobState>(*i);
}

std::optional<SourceKind> read_source_kind(const Json& value)
{
    auto i = read_enum_word(value, source_kind_words);
    if (!i)
        return std::nullopt;
    return static_cast<SourceKind>(*i);
}

std::optional<OcrMode> read_ocr_mode(const Json& value)
{
    auto i = read_enum_word(value, ocr_mode_words);
    if (!i)
        return std::nullopt;
    return *i == 0 ? OcrMode::Tibetan : OcrMode::Books;
}

// The sequence separates jobs whose creation times are the same text. The id comes last, so two
// different jobs never tie and a sort gives the same order each time.
bool submitted_before(const JobRecord& a, const JobRecord& b)
{
    // Record times are fixed-width UTC text, so byte order is time order.
    if (a.created_at != b.created_at)
        return a.created_at < b.created_at;
    if (a.sequence != b.sequence)
        return a.sequence < b.sequence;
    return a.id < b.id;
}

// The done and total counts are taken from the record as they stand, while warned and edited pages
// are counted afresh from the page list.
JobSummary job_summary(const JobRecord& record)
{
    JobSummary s;
    s.id = record.id;
    s.name = record.name;
    s.kind = record.kind;
    s.mode = record.mode;
    s.state = record.state;
    s.total_pages = record.total_pages;
    s.done_pages = record.done_pages;
    // A job without pages would divide by zero, so it reports 0; 3 of 4 pages done gives 0.75.
    s.progress = record.total_pages == 0 ? 0.0 : static_cast<double>(record.done_pages) / static_cast<double>(record.total_pages);
    s.created_at = record.created_at;
    s.updated_at = record.updated_at;
    s.error = record.error;
    // Counts pages, not warnings: a page with three warnings adds one.
    s.warned_pages = static_cast<uint32_t>(std::count_if(record.pages.begin(), record.pages.end(),
        [](const PageResult& page) { return !page.warnings.empty(); }));
    s.edited_pages = count_edited_pages(record.pages);
    return s;
}

uint32_t count_edited_pages(const std::vector<PageResult>& pages)
{
    return static_cast<uint32_t>(std::count_if(pages.begin(), pages.end(), [](const PageResult& p) { return p.edited; }));
}

// Dimensions and segmentation are always present, as null when unset, whereas `warnings` and
// `edited` appear only when they say something. `read_page` accepts both forms.
void write_page_result(JsonWriter& w, const PageResult& page)
{
    w.begin_object();
    w.key("index").u64(page.index);
    w.key("state").string(to_word(page.state));
    w.key("text").string(page.text);
    w.key("lines").json(page.lines);
    w.key("error").optional_string(page.error);
    w.key("dimensions");
    if (page.dimensions) {
        w.begin_object();
        w.key("width").f64(page.dimensions->width);
        w.key("height").f64(page.dimensions->height);
        w.end_object();
    } else {
        w.null();
    }
    w.key("segmentation");
    if (page.segmentation)
        w.json(*page.segmentation);
    else
        w.null();
    if (!page.warnings.empty()) {
        w.key("warnings").begin_array();
        for (auto const& warning : page.warnings)
            w.string(warning);
        w.end_array();
    }
    if (page.edited)
        w.key("edited").boolean(true);
    w.end_object();
}

// Serves both the saved file and the answer of `get_job`, so a key added here reaches both.
// `limitedPages` is left out at zero, and the parser treats it as optional to match.
void write_job_record(JsonWriter& w, const JobRecord& r)
{
    w.begin_object();
    w.key("id").string(r.id);
    w.key("owner").string(r.owner);
    w.key("name").string(r.name);
    w.key("kind").string(to_word(r.kind));
    w.key("mode").string(to_word(r.mode));
    w.key("state").string(to_word(r.state));
    w.key("createdAt").string(r.created_at);
    w.key("updatedAt").string(r.updated_at);
    w.key("totalPages").u64(r.total_pages);
    w.key("donePages").u64(r.done_pages);
    w.key("pages").begin_array();
    for (auto const& page : r.pages)
        write_page_result(w, page);
    w.end_array();
    w.key("text").string(r.text);
    w.key("error").optional_string(r.error);
    w.key("expiresAt").i64(r.expires_at);
    if (r.limited_pages > 0)
        w.key("limitedPages").u64(r.limited_pages);
    w.end_object();
}

std::string job_record_to_json(const JobRecord& record, JsonStyle style)
{
    JsonWriter w(style);
    write_job_record(w, record);
    return w.take();
}

// Carries no page contents or job text, which keeps a listing small. The warned and edited counts
// are left out at zero, so a reader must take a missing key as 0.
void write_job_summary(JsonWriter& w, const JobSummary& s)
{
    w.begin_object();
    w.key("id").string(s.id);
    w.key("name").string(s.name);
    w.key("kind").string(to_word(s.kind));
    w.key("mode").string(to_word(s.mode));
    w.key("state").string(to_word(s.state));
    w.key("totalPages").u64(s.total_pages);
    w.key("donePages").u64(s.done_pages);
    w.key("progress").f64(s.progress);
    w.key("createdAt").string(s.created_at);
    w.key("updatedAt").string(s.updated_at);
    w.key("error").optional_string(s.error);
    if (s.warned_pages > 0)
        w.key("warnedPages").u64(s.warned_pages);
    if (s.edited_pages > 0)
        w.key("editedPages").u64(s.edited_pages);
    w.end_object();
}

std::string job_summary_to_json(const JobSummary& summary)
{
    JsonWriter w(JsonStyle::Compact);
    write_job_summary(w, summary);
    return w.take();
}

std::string job_summaries_to_json(const std::vector<JobSummary>& summaries)
{
    JsonWriter w(JsonStyle::Compact);
    w.begin_array();
    for (auto const& s : summaries)
        write_job_summary(w, s);
    w.end_array();
    return w.take();
}

Result<JobRecord> parse_job_record(std::string_view text)
{
    auto document = TRY(parse_json_strict(text));
    RecordReader reader(document, document.value, "");
    TRY_VOID(reader.check_object());
    JobRecord r;
    r.id = TRY(reader.required_string("id"));
    r.owner = TRY(reader.required_string("owner"));
    r.name = TRY(reader.required_string("name"));
    r.kind = TRY(read_enum_field<SourceKind>(reader, "kind", source_kind_words));
    r.mode = TRY(read_mode_field(reader));
    r.state = TRY(read_enum_field<JobState>(reader, "state", job_state_words));
    r.created_at = TRY(reader.required_string("createdAt"));
    r.updated_at = TRY(reader.required_string("updatedAt"));
    r.total_pages = TRY(reader.required_u32("totalPages"));
    r.done_pages = TRY(reader.required_u32("donePages"));
    // A missing page list leaves the record without pages, but a value that is no array is
    // refused.
    if (auto const* pages = reader.find("pages")) {
        if (!pages->is_array())
            return fail(reader.invalid("pages", "an array of pages"));
        auto pages_reader = reader.child("pages", *pages);
        r.pages.reserve(pages->size());
        for (size_t i = 0; i < pages->size(); ++i)
            r.pages.push_back(TRY(read_page(pages_reader.element(i, (*pages)[i]))));
    }
    r.text = TRY(reader.string_or("text", ""));
    r.error = TRY(reader.optional_string("error"));
    r.expires_at = TRY(reader.required_i64("expiresAt"));
    if (reader.find("limitedPages"))
        r.limited_pages = TRY(reader.required_u32("limitedPages"));
    return r;
}

// Zero also means no time to live: "24" gives 24, "0" gives nothing. The upper limit keeps the
// final cast within the signed range.
std::optional<int64_t> parse_ttl_hours(std::string_view text)
{
    // A negative number, "-0" included, is no time to live.
    auto trimmed = trim_unicode(text);
    if (trimmed.starts_with('-'))
        return std::nullopt;
    auto value = parse_whole_number(trimmed, std::numeric_limits<int64_t>::max());
    if (!value || *value == 0)
        return std::nullopt;
    return static_cast<int64_t>(*value);
}

// The variable is read on each call. Without a usable value jobs do not expire, and loading the
// store clears expiry times saved earlier.
std::optional<int64_t> job_ttl_hours()
{
    auto hours = environment_text("KELPA_OCR_JOB_TTL_HOURS");
    if (!hours)
        return std::nullopt;
    return parse_ttl_hours(*hours);
}

// Answers milliseconds, with 0 for no expiry: `now` 1000 and 2 hours give 7201000.
int64_t expiry_from(int64_t now, std::optional<int64_t> hours)
{
    if (!hours)
        return 0;
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    int64_t span;
    // The builtins answer true on overflow. A huge number of hours then ends at the largest time
    // instead of wrapping to a negative one, which would lie in the past.
    if (__builtin_mul_overflow(*hours, int64_t { 3600000 }, &span))
        span = max;
    int64_t result;
    if (__builtin_add_overflow(now, span, &result))
        result = max;
    return result;
}

int64_t expiry_from_now() { return expiry_from(now_millis(), job_ttl_hours()); }

std::string new_job_id() { return new_record_id("job_"); }

bool is_job_id(std::string_view id) { return is_record_id(id, "job_"); }

// Three digits are a minimum width: 7 gives "page-007.jpg" and 1000 gives "page-1000.jpg", so
// sorting by name follows page order only up to 999.
std::string page_image_name(uint32_t index) { return fmt::format("page-{:03}.jpg", index); }

} // namespace kelpa
