#pragma once

// Exports: one finished job (or, through the book library, one whole book) turned
// into a file the user chose. The program writes the Word document itself, packed
// by its own stored-ZIP writer; the text formats, the PDFs and the ebooks are
// rendered by the OCR engine ("export.text", "export.pdf", "export.book"). Also
// the two small services of the woodblock print page: writing the print file and
// handing the Tibetan font to the front end.
//
// Nothing here takes a store lock except `load_job` inside the job commands, and
// no lock is held across an engine call.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "jobs/job_record.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

class JobStore;
class Sidecar;
struct SidecarError;

// ---- Export answer and output files ---------------------------------------

// The answer of every export: the path as the caller gave it, the file's name and
// the size of what was exported.
struct ExportFile {
    std::string path;
    std::string filename;
    uint64_t bytes { 0 };

    bool operator==(const ExportFile&) const = default;
};

// {"path", "filename", "bytes"} in that order.
void write_export_file(JsonWriter& writer, const ExportFile& file);
std::string export_file_to_json(const ExportFile& file);

// Reply time-out of every export request to the engine.
inline constexpr std::chrono::milliseconds export_engine_timeout { 600'000 };

// The last component of `path` as text (invalid UTF-8 replaced by U+FFFD); when
// the path has none (empty, a root alone, ending in ".." or a separator), the
// default name "{stem}.{extension}".
std::string export_file_name(std::string_view path, std::string_view stem, std::string_view extension);

// Creates the parent folder of `path` and every missing folder above it; a bare
// file name creates nothing. Error: "无法创建导出目录：{}" with the system's text.
// A path with a NUL is refused first ("无法写入文件：路径含有空字符"): cut at the
// NUL, it would name another file. Every export calls this before it writes.
Result<void> create_export_folder(std::string_view path);
// Writes `bytes` to `path` through a temporary file in the same folder that is
// renamed over it: a failed write leaves any earlier file at `path` as it was.
// Error: "无法写入文件：{}" with the system's text.
Result<void> write_export_bytes(std::string_view path, std::string_view bytes);
// The size the file system reports for `path`, or 0 when it cannot be examined.
uint64_t exported_file_size(std::string_view path);

// ---- Stored ZIP writer -----------------------------------------------------

struct ZipEntry {
    std::string name; // written as its UTF-8 bytes, unchanged
    std::string data;
    // The entry's modification time as MS-DOS date (high half) and time (low half); 0 for none.
    uint32_t dos_time { 0 };
};

// The MS-DOS date and time of `moment` in local time, as `ZipEntry::dos_time`
// holds them (seconds halved; years before 1980 are 1980-01-01 00:00).
uint32_t dos_date_time(std::time_t moment);

// The ZIP checksum (CRC-32, reflected polynomial 0xEDB88320) of `data`.
uint32_t zip_crc32(std::string_view data);

// One archive of the entries, in order, every entry stored uncompressed with
// its `dos_time`, no extra fields, comments or ZIP64 records. Input that does not fit
// the format's 16- and 32-bit fields (a name of 65,536 bytes or more, 65,536
// entries or more, data or offsets reaching 4 GiB) is refused with the system's
// text for EFBIG rather than written as a broken archive.
Result<std::string> build_stored_zip(std::vector<ZipEntry> entries);

// Reads every file whole (the first failure is answered before `out` is touched),
// names each entry by its file's last component ("file" when there is none),
// dates it by the file's modification time, and
// writes the archive to `out` through a temporary file renamed over it. Errors are
// the system's text.
Result<void> zip_files(const fs::path& out, std::span<const fs::path> files);

// ---- DOCX writer -----------------------------------------------------------

// The paragraph XML of every LF-separated line, empty lines kept (an empty text gives one).
std::vector<std::string> docx_paragraphs(std::string_view text);
// One run of a paragraph: text of one script and its language tag, "bo-CN"
// (Tibetan), "zh-CN" (Chinese characters and full-width forms) or "en-US"
// (everything else: Latin, transliteration, digits).
struct DocxRun {
    std::string language;
    std::string text;

    bool operator==(const DocxRun&) const = default;
};
// The runs of one line of valid UTF-8 text: a new run wherever the script
// changes; white space stays in the run before it (the first run takes what
// leads the line). A line of white space alone, or an empty one, is one Tibetan run.
std::vector<DocxRun> docx_runs(std::string_view line);
// One `w:p` element for one line: a `w:r` per run, each with the face and the
// language of its script, the line's XML special characters escaped and the
// characters XML 1.0 cannot carry dropped (controls other than tab, LF and CR,
// U+FFFE, U+FFFF; an invalid UTF-8 sequence becomes U+FFFD).
std::string docx_paragraph(std::string_view line);
// The whole `word/document.xml` text of `text`.
std::string docx_document_xml(std::string_view text);
// A minimal Word document (three stored entries: content types, package
// relationships, the document), one paragraph per line of `text`, at 14 points
// with double line spacing on A4 with 2 cm margins, each script in its own face. Fails
// only when the document is too large for the archive (see `build_stored_zip`).
Result<std::string> build_docx_package(std::string_view text);

// ---- Job export ------------------------------------------------------------

enum class ExportFormat { Txt, TxtPlain, Md, Jsonl, Csv, Docx, PdfLayered };

// Exact, case-sensitive; no trimming.
std::optional<ExportFormat> parse_export_format(std::string_view word);
std::string_view export_format_word(ExportFormat format);
// The extension of the default file name ("txt" for both text variants, "pdf" for "pdfLayered").
std::string_view export_extension(ExportFormat format);

// The `args` record of `export_job`.
struct ExportArgs {
    std::string id;
    std::string format;
    std::string path;
};

// One recognised line of a page's hidden PDF text layer, in the engine's page
// image coordinates.
struct LineBox {
    double x { 0 };
    double y { 0 };
    double w { 0 };
    double h { 0 };
    std::string text;

    bool operator==(const LineBox&) const = default;
};

// The line boxes of a page's `lines`: every element of `lines_with_text` that has
// a "bbox" key, in order; each number is `bbox_number` of its "bbox"; the text is
// kept untrimmed.
std::vector<LineBox> page_line_boxes(const Json& lines);
// {"h", "text", "w", "x", "y"}, the numbers always as floats (12.0).
Json line_box_value(const LineBox& box);
// The page whose image a double-layer PDF lacks.
struct MissingPageImage {
    uint32_t index { 0 };
};
// The parameters of the engine's "export.pdf" for a job written to `output`:
// `images` (the full paths of the page images), `texts` (the page texts,
// untrimmed) and `boxes` (`page_line_boxes` of each page's lines), one element
// per page in the stored order. Fails with the first page whose image is not a
// regular file.
Result<Json, MissingPageImage> layered_pdf_params(JobStore& jobs, const JobRecord& job, std::string_view output);
// One {"index", "lines", "text"} object per page, in the stored order.
Json export_pages_json(const std::vector<PageResult>& pages);

// The message of a failed export request: the engine's message with a hint to
// install a Tibetan font for the code "EXPORT_FONT_MISSING", else the error's text.
std::string export_error_text(const SidecarError& error);

// The job export: checks the format, the job, its state and pages (and for
// "pdfLayered" every page image) before anything is created, then renders the
// Word document itself or asks the engine. `owner` is the running profile.
Result<ExportFile> export_job_file(JobStore& jobs, Sidecar& engine, std::string_view owner, const ExportArgs& args);

// ---- Book content ----------------------------------------------------------
//
// A job's content as JSON values (keys sorted), as the engine's "export.book"
// takes it under "files" and as the book views read it: one file item per job
// ({"id", "mode", "name", "pages", "text"}), each page as a page item
// ({"blocks", "image", "index", "lines", "text"}).

// One page item; "image" is the page image's path when that is an existing file, else "".
Json book_page_item(const PageResult& page, const fs::path& page_folder);
// One file item with a page item for every stored page, whatever its state.
// `jobs_folder` is the job store's folder.
Json book_file_item(const JobRecord& job, const fs::path& jobs_folder);
// The file items of `jobs`, in order.
Json book_file_items(const std::vector<JobRecord>& jobs, const fs::path& jobs_folder);

// ---- Ebook export of one job -----------------------------------------------

// The `args` record of `export_job_ebook`.
struct JobEbookArgs {
    std::string id;
    std::optional<std::string> title;
    std::string format;
    std::string path;
};

// The accepted ebook format words, compared after trimming, case-sensitively.
bool is_ebook_format(std::string_view word);

// One job as a one-file book through the engine's "export.book".
Result<ExportFile> export_job_ebook_file(JobStore& jobs, Sidecar& engine, std::string_view owner,
    const JobEbookArgs& args);

// ---- Print file and Tibetan font --------------------------------------------

inline constexpr std::string_view pecha_font_file_name = "NotoSerifTibetan-Regular.ttf";
// The system's copy of the font (Debian's fonts-noto-core), read when the engine
// folder carries none.
inline constexpr std::string_view system_tibetan_font = "/usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf";
// The largest print page accepted, in UTF-8 bytes.
inline constexpr size_t print_html_limit = 20'000'000;

// The Base64 text of `<engine_dir>/fonts/NotoSerifTibetan-Regular.ttf`, or of the
// first readable `fallbacks` file when that one cannot be read. Error:
// "无法读取藏文字体：{}" with the system's text for the engine folder's file.
Result<std::string> pecha_font_base64(const fs::path& engine_dir, std::span<const fs::path> fallbacks);

// Writes the print page to `path` (parent folders created) through a temporary file
// renamed over it, and answers `path` as sent.
Result<std::string> save_print_html(std::string_view path, std::string_view html);

} // namespace kelpa
