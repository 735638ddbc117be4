#include "export/export.h"

#include "base/text.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <array>
#include <optional>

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

static_assert(
    [] {
        for (size_t i = 0; i < formats.size(); ++i) {
            if (static_cast<size_t>(formats[i].format) != i)
                return false;
        }
        return true;
    }(),
    "the format table follows the order of ExportFormat");
static_assert(formats.size() == static_cast<size_t>(ExportFormat::PdfLayered) + 1, "the format table holds every format");

const FormatInfo& info_of(ExportFormat format) { return formats.at(static_cast<size_t>(format)); }

double box_number(const Json& bbox, const char* key)
{
    if (!bbox.is_object())
        return 0.0;
    auto found = bbox.find(key);
    if (found == bbox.end() || !found->is_number())
        return 0.0;
    return found->get<double>();
}

// What "export.pdf" is given of every page: its image, its text and its line boxes.
struct LayeredPages {
    Json images = Json::array();
    Json texts = Json::array();
    Json boxes = Json::array();
};

// The pages of a layered PDF, or the message of the first page whose image is missing.
Result<LayeredPages> layered_pdf_pages(JobStore& jobs, const JobRecord& job)
{
    LayeredPages pages;
    for (auto const& page : job.pages) {
        auto image = page_image_path(jobs, job.id, page.index);
        if (!kelpa::is_regular_file(image))
            return fail("缺少第 " + std::to_string(page.index) + " 页的页面图片，无法生成双层 PDF");
        pages.images.push_back(path_text(image));
        pages.texts.push_back(page.text);
        Json page_boxes = Json::array();
        for (auto const& box : page_line_boxes(page.lines))
            page_boxes.push_back(line_box_value(box));
        pages.boxes.push_back(std::move(page_boxes));
    }
    return pages;
}

} // namespace

std::optional<ExportFormat> parse_export_format(std::string_view word)
{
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
    if (!lines.is_array())
        return boxes;
    for (auto const& line : lines) {
        if (!line.is_object() || !line.contains("bbox"))
            continue;
        auto text = line.find("text");
        if (text == line.end() || !text->is_string())
            continue;
        auto const& value = text->get_ref<const std::string&>();
        if (trim_unicode(value).empty())
            continue;
        auto const& bbox = line["bbox"];
        boxes.push_back({ box_number(bbox, "x"), box_number(bbox, "y"), box_number(bbox, "w"),
            box_number(bbox, "h"), value });
    }
    return boxes;
}

Json line_box_value(const LineBox& box)
{
    // Doubles stay floating-point numbers in the JSON text (12.0, not 12).
    return Json { { "x", box.x }, { "y", box.y }, { "w", box.w }, { "h", box.h }, { "text", box.text } };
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

    ExportFile file { args.path, export_file_name(args.path, job.name, export_extension(*format)), 0 };

    // Every page image is checked before anything is created.
    std::optional<LayeredPages> layered;
    if (*format == ExportFormat::PdfLayered)
        layered = TRY(layered_pdf_pages(jobs, job));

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
        Json params { { "images", std::move(layered->images) }, { "texts", std::move(layered->texts) },
            { "boxes", std::move(layered->boxes) }, { "output", args.path } };
        auto reply = sidecar_call(engine, "export.pdf", std::move(params), export_engine_timeout);
        if (!reply.ok())
            return fail(export_error_text(reply.error()));
        file.bytes = exported_file_size(args.path);
        return file;
    }
    default: {
        Json params { { "format", export_format_word(*format) }, { "name", job.name },
            { "pages", export_pages_json(job.pages) } };
        auto reply = sidecar_call(engine, "export.text", std::move(params), export_engine_timeout);
        if (!reply.ok())
            return fail(export_error_text(reply.error()));
        auto const& result = reply.value();
        auto content = result.is_object() ? result.find("content") : result.end();
        if (!result.is_object() || content == result.end() || !content->is_string())
            return fail("导出引擎未返回内容");
        auto const& text = content->get_ref<const std::string&>();
        TRY_VOID(write_export_bytes(args.path, text));
        file.bytes = text.size();
        return file;
    }
    }
}

} // namespace kelpa
