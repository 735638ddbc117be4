// The whole-book export: Markdown, JSON and Word documents written here, EPUB
// and PDF written by the engine's "export.book" from the book's content.

#include "books/books_internal.h"

#include "base/text.h"
#include "export/export.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <array>
#include <fmt/format.h>
#include <system_error>

namespace kelpa {

namespace {

// Gathers one book and its member jobs and turns them into a single output at the caller's path.
// The arguments are read into a BookExportArgs; export_book_files then loads and checks the
// source, prepares the folder and the file name, picks a BookFormat and runs the matching writer.
// Three formats are rendered in memory and written as bytes, while the fourth sends the book's
// details and file items to the sidecar along with the output path. Failures travel as BookError
// until export_book turns them into its answer.
enum class BookFormat { Markdown, Docx, Json, Engine };

// Words match exactly, case included, so "MD" gives nullopt and the caller refuses it. The
// engine's words can share one value because the word itself is passed on to the engine.
std::optional<BookFormat> parse_book_format(std::string_view word)
{
    if (word == "md")
        return BookFormat::Markdown;
    if (word == "docx")
        return BookFormat::Docx;
    if (word == "json")
        return BookFormat::Json;
    static constexpr std::array<std::string_view, 5> engine_words = {
        "epub", "pdfLayered", "pdf-layered", "pdfReflow", "pdf-reflow"
    };
    for (auto engine_word : engine_words) {
        if (word == engine_word)
            return BookFormat::Engine;
    }
    return std::nullopt;
}

// An absent value becomes JSON null rather than a missing key, so the request to the engine has
// the same keys for every book.
Json optional_value(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// The book's copy and its exported jobs, after the checks that need no output.
struct ExportSource {
    BookRecord record;
    std::vector<JobRecord> jobs;
};

// The checks go from the book to its jobs, and the first that fails decides the message. A member
// that cannot be loaded for this owner stops the export, unlike in load_book_jobs, which skips it;
// args.partial does not relax that.
Result<ExportSource, BookError> collect_export_source(BookStore& books, JobStore& jobs, std::string_view owner,
    const BookExportArgs& args)
{
    auto record = TRY(find_book(books, args.id));
    if (record.archived_at)
        return Failure(BookError::invalid("书籍已归档，暂不可导出"));
    if (record.job_ids.empty())
        return Failure(BookError::invalid("书中没有文件"));
    std::vector<JobRecord> exported;
    exported.reserve(record.job_ids.size());
    for (auto const& job_id : record.job_ids) {
        auto job = load_job(jobs, job_id, owner);
        if (!job.ok())
            return Failure(BookError::invalid("书中有文件已丢失，无法导出"));
        // With partial set, an unfinished job is taken with whatever text its record holds at this
        // moment.
        if (job->state != JobState::Done && !args.partial)
            return Failure(BookError::invalid("全书文件尚未全部完成，无法导出"));
        // Appending in job_ids order keeps the book's file order, which the Markdown, Word and
        // JSON writers follow without sorting.
        exported.push_back(std::move(job).value());
    }
    return ExportSource { std::move(record), std::move(exported) };
}

Result<uint64_t, BookError> write_rendered(std::string_view path, std::string_view bytes)
{
    auto written = write_export_bytes(path, bytes);
    if (!written.ok())
        return Failure(BookError::invalid(written.error()));
    return static_cast<uint64_t>(bytes.size());
}

// The size is read from the output path only after a successful reply; the value inside the reply
// is not used.
Result<uint64_t, BookError> export_through_engine(Sidecar* engine, const ExportSource& source, const fs::path& books_folder,
    const fs::path& jobs_folder, const BookExportArgs& args)
{
    auto* bridge = TRY(require_ebook_engine(engine));
    auto const& record = source.record;
    Json params = Json::object();
    // Sent as the caller spelled it, so "pdfLayered" and "pdf-layered" reach the engine as two
    // different words.
    params["format"] = args.format;
    params["title"] = record.title;
    params["author"] = optional_value(record.author);
    params["publisher"] = optional_value(record.publisher);
    params["publishedAt"] = optional_value(record.published_at);
    params["language"] = optional_value(record.language);
    // Only an edited table of contents goes out; the engine makes its own from the pages otherwise.
    params["toc"] = record.toc ? toc_list_value(*record.toc) : Json();
    // A cover that the record names but whose file is gone becomes null here, so it does not stop
    // the export.
    params["cover"] = optional_value(book_cover_path(record.cover, books_folder, record.id));
    params["files"] = book_engine_files(source.jobs, jobs_folder);
    params["output"] = args.path;

    auto reply = sidecar_call(*bridge, "export.book", std::move(params), export_engine_timeout);
    if (!reply.ok())
        return Failure(BookError::invalid(reply.error().text()));
    return exported_file_size(args.path);
}

} // namespace

// An array is rewritten as an object first, so one set of checks serves both forms: ["b1", "md",
// "/tmp/a.md"] becomes id, format and path, with partial left out.
Result<BookExportArgs> read_book_export_args(const Json& value)
{
    if (!value.is_object() && !(value.is_array() && (value.size() == 3 || value.size() == 4)))
        return fail(fmt::format("expected an object or an array of 3 or 4 values, found {}", describe_type(value)));
    Json object = value;
    if (value.is_array()) {
        object = Json::object();
        static constexpr std::array<const char*, 4> fields = { "id", "format", "path", "partial" };
        // The check above limits an array to 4 values, so i never runs past the field names.
        for (size_t i = 0; i < value.size(); ++i)
            object[fields[i]] = value[i];
    }
    JsonDocument document;
    RecordReader reader(document, object, "");
    TRY_VOID(reader.check_object());
    BookExportArgs args;
    args.id = TRY(reader.required_string("id"));
    args.format = TRY(reader.required_string("format"));
    args.path = TRY(reader.required_string("path"));
    // A missing or null partial keeps the default of BookExportArgs.
    if (auto const* partial = reader.find("partial"); partial && !partial->is_null())
        args.partial = TRY(reader.required_bool("partial"));
    return args;
}

Result<Sidecar*, BookError> require_ebook_engine(Sidecar* engine)
{
    if (!engine)
        return Failure(BookError::invalid("电子书导出需要 OCR 引擎"));
    return engine;
}

// The status call follows links, so a link to a regular file counts, while a folder, a missing
// file or a failed lookup gives nullopt just as having no cover does.
std::optional<std::string> book_cover_path(const std::optional<std::string>& cover, const fs::path& books_folder,
    std::string_view book_id)
{
    if (!cover)
        return std::nullopt;
    fs::path path = books_folder / std::string(book_id) / *cover;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return std::nullopt;
    return path_text(path);
}

// The text goes out untrimmed, unlike in the Markdown and Word forms.
Json book_json_file_item(const JobRecord& job)
{
    Json item = Json::object();
    item["id"] = job.id;
    item["name"] = job.name;
    item["pageCount"] = job.total_pages;
    item["text"] = job.text;
    return item;
}

// A job with blank text gives just its name, with no empty lines after it.
std::string book_docx_section(const JobRecord& job)
{
    auto text = trim_unicode(job.text);
    if (text.empty())
        return job.name;
    std::string section = job.name;
    section += "\n\n";
    section += text;
    return section;
}

// The separator goes only between sections, so none is left at the start or end. The book's title
// is not part of this text.
std::string book_docx_text(const std::vector<JobRecord>& jobs)
{
    std::string text;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (i > 0)
            text += "\n\n";
        text += book_docx_section(jobs[i]);
    }
    return text;
}

Json book_engine_files(const std::vector<JobRecord>& jobs, const fs::path& jobs_folder)
{
    return book_file_items(jobs, jobs_folder);
}

// Each file heading brings its own leading line break: title "T" and a file "a" holding "hi" give
// "# T\n\n## a\n\nhi\n". A file with blank text still gets its heading.
std::string book_markdown(const BookRecord& record, const std::vector<JobRecord>& jobs)
{
    std::string text = "# " + record.title + "\n";
    for (auto const& job : jobs) {
        text += "\n## ";
        text += job.name;
        text += "\n\n";
        text += trim_unicode(job.text);
        text += "\n";
    }
    return text;
}

std::string book_json_document(const BookRecord& record, const std::vector<JobRecord>& jobs)
{
    Json files = Json::array();
    for (auto const& job : jobs)
        files.push_back(book_json_file_item(job));
    Json document = Json::object();
    document["files"] = std::move(files);
    document["mode"] = to_word(record.mode);
    document["title"] = record.title;
    return dump_pretty(document);
}

Result<ExportFile, BookError> export_book_files(BookStore& books, JobStore& jobs, Sidecar* engine,
    std::string_view owner, const BookExportArgs& args)
{
    // Collected before anything touches the export path, so a book that fails its checks leaves no
    // folder there.
    auto source = TRY(collect_export_source(books, jobs, owner, args));

    // The folder is made before the format is judged, so a refused format still leaves it.
    if (auto made = create_export_folder(args.path); !made.ok())
        return Failure(BookError::invalid(made.error()));
    ExportFile file;
    file.path = args.path;
    file.filename = export_file_name(args.path, source.record.title, args.format);

    auto format = parse_book_format(args.format);
    if (!format)
        return Failure(BookError::invalid("暂不支持导出格式：" + args.format));
    // Only the engine branch looks at `engine`, so a null pointer stops EPUB and PDF but not the
    // other three formats.
    switch (*format) {
    case BookFormat::Markdown:
        file.bytes = TRY(write_rendered(args.path, book_markdown(source.record, source.jobs)));
        break;
    case BookFormat::Json:
        file.bytes = TRY(write_rendered(args.path, book_json_document(source.record, source.jobs)));
        break;
    case BookFormat::Docx: {
        auto package = build_docx_package(book_docx_text(source.jobs));
        // Only a document too large for the archive format fails here; nothing is written then.
        if (!package.ok())
            return Failure(BookError::invalid("无法写入文件：" + package.error()));
        file.bytes = TRY(write_rendered(args.path, package.value()));
        break;
    }
    case BookFormat::Engine:
        file.bytes = TRY(export_through_engine(engine, source, books.root(), jobs.root(), args));
        break;
    }
    return file;
}

Result<std::string> export_book(BookStore& books, JobStore& jobs, Sidecar* engine, std::string_view owner,
    const BookExportArgs& args)
{
    auto file = export_book_files(books, jobs, engine, owner, args);
    if (!file.ok())
        return book_failure(file.error());
    return export_file_to_json(file.value());
}

} // namespace kelpa
