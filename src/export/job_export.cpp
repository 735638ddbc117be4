/*
 * Turns one finished job into the file the user chose. All checks on the format, the job, its
 * state and its pages run before the first change on disk; only then is the folder created and one
 * of three branches taken. Word documents are built and written here, PDFs are written by the
 * engine straight to the target path, and the text formats come back from the engine as a string
 * that is written here. One table links each format to its word and its extension, so parsing and
 * naming can't disagree.
 */
#include "export/export.h"

#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <array>

namespace kelpa {

namespace {

struct FormatInfo {
    ExportFormat format;
    std::string_view word;
    std::string_view extension;
};

// Every format once, in the order of `ExportFormat`: a format's entry is at its
// own index.
constexpr std::array<FormatInfo, 7> formats { {
    { ExportFormat::Txt, "txt", "txt" },
    { ExportFormat::TxtPlain, "txtPlain", "txt" },
    { ExportFormat::Md, "md", "md" },
    { ExportFormat::Jsonl, "jsonl", "jsonl" },
    { ExportFormat::Csv, "csv", "csv" },
    { ExportFormat::Docx, "docx", "docx" },
    { ExportFormat::PdfLayered, "pdfLayered", "pdf" },
} };

// `info_of` uses the enum value as an index, so a swapped pair of rows would give a format another
// one's word and extension. This check turns such a slip into a build error.
static_assert(
    [] {
        for (size_t i = 0; i < formats.size(); ++i) {
            if (static_cast<size_t>(formats[i].format) != i)
                return false;
        }
        return true;
    }(),
    "the format table follows the order of ExportFormat");
// Takes `PdfLayered` as the last enumerator: its value 6 plus one must equal the 7 rows. A new
// format therefore belongs before it, with its row at the same position.
static_assert(formats.size() == static_cast<size_t>(ExportFormat::PdfLayered) + 1, "the format table holds every format");

// `at` throws for a value outside the table instead of reading past its end.
const FormatInfo& info_of(ExportFormat format) { return formats.at(static_cast<size_t>(format)); }

} // namespace

std::optional<ExportFormat> parse_export_format(std::string_view word)
{
    // Compares whole words only, so "TXT" or "txt " finds no row and gives no format.
    for (auto const& info : formats) {
        if (info.word == word)
            return info.format;
    }
    return std::nullopt;
}

std::string_view export_format_word(ExportFormat format) { return info_of(format).word; }

std::string_view export_extension(ExportFormat format) { return info_of(format).extension; }

std::vector<LineBox> page_line_boxes(const Json& lines)
{
    std::vector<LineBox> boxes;
    for (auto const* line : lines_with_text(lines)) {
        // A line without a box has no place on the page image and is left out, so the result can
        // be shorter than the list of lines.
        if (!line->contains("bbox"))
            continue;
        auto const& bbox = line->at("bbox");
        boxes.push_back({ bbox_number(bbox, "x"), bbox_number(bbox, "y"), bbox_number(bbox, "w"),
            bbox_number(bbox, "h"), line->at("text").get<std::string>() });
    }
    return boxes;
}

Json line_box_value(const LineBox& box)
{
    // Doubles stay floating-point numbers in the JSON text (12.0, not 12).
    return Json { { "x", box.x }, { "y", box.y }, { "w", box.w }, { "h", box.h }, { "text", box.text } };
}

Result<Json, MissingPageImage> layered_pdf_params(JobStore& jobs, const JobRecord& job, std::string_view output)
{
    Json images = Json::array();
    Json texts = Json::array();
    Json boxes = Json::array();
    for (auto const& page : job.pages) {
        auto image = page_image_path(jobs, job.id, page.index);
        // The failure carries the stored index of the page, not its position in the loop, and ends
        // the work at the first gap.
        if (!kelpa::is_regular_file(image))
            return Failure(MissingPageImage { page.index });
        images.push_back(path_text(image));
        texts.push_back(page.text);
        // Pushed even when the page has no boxes: the three arrays are matched by position, and a
        // skipped page would shift the later ones.
        Json page_boxes = Json::array();
        for (auto const& box : page_line_boxes(page.lines))
            page_boxes.push_back(line_box_value(box));
        boxes.push_back(std::move(page_boxes));
    }
    return Json { { "images", std::move(images) }, { "texts", std::move(texts) }, { "boxes", std::move(boxes) },
        { "output", output } };
}

Json export_pages_json(const std::vector<PageResult>& pages)
{
    Json out = Json::array();
    for (auto const& page : pages)
        out.push_back(Json { { "index", page.index }, { "text", page.text }, { "lines", page.lines } });
    return out;
}

std::string export_error_text(const SidecarError& error)
{
    // The code counts only on an error reported by the engine itself; other kinds of error keep
    // their own text.
    if (error.kind == SidecarError::Kind::Engine && error.code == engine_error_export_font_missing)
        return error.message + "（需要安装藏文字体后才能生成可搜索 PDF）";
    return error.text();
}

Result<ExportFile> export_job_file(JobStore& jobs, Sidecar& engine, std::string_view owner, const ExportArgs& args)
{
    auto format = parse_export_format(args.format);
    if (!format)
        return fail("暂不支持导出格式：" + args.format);

    auto loaded = load_job(jobs, args.id, owner);
    if (!loaded.ok())
        return fail(loaded.error().text());
    auto const& job = loaded.value();
    if (job.state != JobState::Done)
        return fail("任务尚未成功结束，无法导出");
    if (job.pages.empty())
        return fail("任务没有可导出的页面");

    // The name is only for the answer, since writing goes to `args.path` itself. "/out/a.docx"
    // gives "a.docx". The size stays 0 until the branch below knows it.
    ExportFile file { args.path, export_file_name(args.path, job.name, export_extension(*format)), 0 };

    // Filled before the folder is created, so a missing page image fails the export without
    // leaving an empty folder behind.
    Json pdf_params;
    if (*format == ExportFormat::PdfLayered) {
        auto params = layered_pdf_params(jobs, job, args.path);
        if (!params)
            return fail("缺少第 " + std::to_string(params.error().index) + " 页的页面图片，无法生成双层 PDF");
        pdf_params = std::move(params).value();
    }

    TRY_VOID(create_export_folder(args.path));

    switch (*format) {
    case ExportFormat::Docx: {
        auto document = build_docx_package(job.text);
        if (!document.ok())
            return fail("无法写入文件：" + document.error());
        TRY_VOID(write_export_bytes(args.path, document.value()));
        file.bytes = document.value().size();
        return file;
    }
    case ExportFormat::PdfLayered: {
        // The engine gets the target path as "output" and writes the file itself, so the size has
        // to be read back from the file system afterwards.
        auto reply = sidecar_call(engine, "export.pdf", std::move(pdf_params), export_engine_timeout);
        if (!reply.ok())
            return fail(export_error_text(reply.error()));
        file.bytes = exported_file_size(args.path);
        return file;
    }
    // Takes the two plain text variants, Markdown, JSONL and CSV. The engine learns the format
    // from its word and isn't told the path.
    default: {
        Json params { { "format", export_format_word(*format) }, { "name", job.name },
            { "pages", export_pages_json(job.pages) } };
        auto reply = sidecar_call(engine, "export.text", std::move(params), export_engine_timeout);
        if (!reply.ok())
            return fail(export_error_text(reply.error()));
        auto const& result = reply.value();
        // A reply without a string under "content" is refused before anything is written, so an
        // earlier file at the path survives.
        auto content = result.is_object() ? result.find("content") : result.end();
        if (!result.is_object() || content == result.end() || !content->is_string())
            return fail("导出引擎未返回内容");
        auto const& text = content->get_ref<const std::string&>();
        TRY_VOID(write_export_bytes(args.path, text));
        // Counts UTF-8 bytes, not characters: one Tibetan letter adds 3.
        file.bytes = text.size();
        return file;
    }
    }
}

} // namespace kelpa
