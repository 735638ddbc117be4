// POST /api/doc/download: a finished job rendered into files of the asked types
// inside its folder's `export` folder, packed into one stored ZIP when there are
// several, and registered under a download key.

#include "http/http.h"

#include "export/export.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <algorithm>
#include <span>

namespace kelpa {

namespace {

constexpr std::string_view download_route = "/api/doc/download/";

std::vector<std::string> requested_types(const Json& request)
{
    std::vector<std::string> types;
    auto found = request.find("file_types");
    if (found != request.end() && found->is_array()) {
        for (auto const& type : *found) {
            if (type.is_string())
                types.push_back(type.get<std::string>());
        }
    }
    if (types.empty())
        types.push_back("txtPlain");
    // A type asked for twice is made once: each keeps one file and one entry of its own.
    std::vector<std::string> once;
    for (auto& type : types) {
        if (std::find(once.begin(), once.end(), type) == once.end())
            once.push_back(std::move(type));
    }
    return once;
}

// The file name of a path, or `fallback` when it has none.
std::string file_name_or(const fs::path& path, std::string_view fallback)
{
    auto name = path.filename();
    return name.empty() ? std::string(fallback) : path_text(name);
}

struct TextExport {
    // After the stem: every type has a name of its own, so that none
    // overwrites another in the folder or in the archive.
    std::string_view suffix;
    std::string content;
};

std::optional<TextExport> render_text_type(std::string_view type, const JobRecord& job)
{
    if (type == "md")
        return TextExport { "md", job.text };
    if (type == "txt")
        return TextExport { "txt", render_page_blocks(job.pages) };
    if (type == "txtPlain")
        return TextExport { "plain.txt", job.text };
    if (type == "csv")
        return TextExport { "csv", render_pages_csv(job.pages) };
    if (type == "jsonl")
        return TextExport { "jsonl", render_pages_jsonl(job.pages) };
    return std::nullopt;
}

// The file name of a PDF type: the engine makes the same document for both.
std::string pdf_file_name(std::string_view type, std::string_view stem)
{
    return std::string(stem) + (type == "pdfOneLayer" ? ".one-layer.pdf" : ".pdf");
}

// Asks the engine for the PDF of the job's page images with their texts and
// line boxes; answers the output path.
Result<fs::path> export_pdf(const ApiState& state, const JobRecord& job, const fs::path& output)
{
    auto params = layered_pdf_params(*state.jobs, job, path_text(output));
    if (!params)
        return fail("页面图片缺失，无法生成 PDF");
    auto reply = sidecar_call(*state.engine, "export.pdf", std::move(params).value(), export_engine_timeout);
    if (!reply.ok())
        return fail(reply.error().text());
    return output;
}

Json download_answer(const fs::path& path, std::string_view fallback_name, std::string_view link_origin)
{
    auto name = file_name_or(path, fallback_name);
    auto key = register_download(path_text(path), name);
    Json answer = Json::object();
    answer["code"] = 100;
    // Clients hand this straight to their HTTP library, so it is a whole address.
    answer["data"] = std::string(link_origin) + std::string(download_route) + key;
    answer["name"] = std::move(name);
    return answer;
}

} // namespace

std::string export_stem(std::string_view job_name)
{
    // Windows path rules, so that a name sent from either system gives the same
    // stem: "/" and "\" both separate, and a drive prefix belongs to no component.
    if (job_name.size() >= 2 && job_name[1] == ':'
        && ((job_name[0] >= 'A' && job_name[0] <= 'Z') || (job_name[0] >= 'a' && job_name[0] <= 'z')))
        job_name.remove_prefix(2);
    std::string_view last;
    bool named = false;
    size_t start = 0;
    while (start <= job_name.size()) {
        auto separator = job_name.find_first_of("/\\", start);
        auto end = separator == std::string_view::npos ? job_name.size() : separator;
        auto component = job_name.substr(start, end - start);
        if (!component.empty() && component != ".") {
            last = component;
            named = true;
        } else if (component == "." && !named && start == 0) {
            // A leading "." names the current folder, not a file.
            last = component;
        }
        if (separator == std::string_view::npos)
            break;
        start = separator + 1;
    }
    if (!named || last == "..")
        return "ocr";
    auto dot = last.rfind('.');
    std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
    if (stem.size() > longest_export_stem) {
        // Cut before the character that would cross the limit, never inside it.
        size_t end = longest_export_stem;
        while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80)
            --end;
        stem = stem.substr(0, end);
    }
    return std::string(stem);
}

std::string render_page_blocks(const std::vector<PageResult>& pages)
{
    std::string out;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n\n";
        out += "[Page " + std::to_string(pages[i].index) + "]\n" + pages[i].text;
    }
    return out;
}

std::string render_pages_csv(const std::vector<PageResult>& pages)
{
    std::string out = "page,text\n";
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n";
        out += std::to_string(pages[i].index) + ",\"";
        for (char c : pages[i].text) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

std::string render_pages_jsonl(const std::vector<PageResult>& pages)
{
    std::string out;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n";
        Json line = Json::object();
        line["lines"] = pages[i].lines;
        line["page"] = pages[i].index;
        line["text"] = pages[i].text;
        out += dump_compact(line);
    }
    return out;
}

Json handle_doc_download(const ApiState& state, const Json& request, std::string_view link_origin)
{
    if (!request.is_object())
        return umi_failure("缺少 id 参数");
    auto id = request.find("id");
    if (id == request.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return umi_failure("缺少 id 参数");

    auto job = load_job(*state.jobs, id->get_ref<const std::string&>(), state.owner);
    if (!job.ok())
        return umi_failure(job.error().text());
    if (job->state != JobState::Done)
        return umi_failure("任务尚未成功结束");

    auto types = requested_types(request);
    // The id is one the store holds, so it names exactly one job folder.
    auto folder = state.jobs->root() / job->id / "export";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return umi_failure("无法创建导出目录：" + os_error_text(ec));

    auto stem = export_stem(job->name);
    std::vector<fs::path> written;
    for (auto const& type : types) {
        if (auto text = render_text_type(type, *job)) {
            auto path = folder / (stem + "." + std::string(text->suffix));
            // A text file that cannot be written is left out of the download.
            if (replace_file(path, text->content).ok())
                written.push_back(path);
        } else if (type == "pdfLayered" || type == "pdfOneLayer") {
            auto pdf = export_pdf(state, *job, folder / pdf_file_name(type, stem));
            if (!pdf.ok())
                return umi_failure(pdf.error());
            written.push_back(std::move(pdf).value());
        } else {
            return umi_failure("暂不支持导出格式：" + type);
        }
    }

    if (written.empty())
        return umi_failure("没有生成任何文件");
    if (written.size() == 1)
        return download_answer(written.front(), "result.txt", link_origin);

    auto archive = folder / (stem + ".zip");
    auto zipped = zip_files(archive, std::span<const fs::path>(written));
    if (!zipped.ok())
        return umi_failure("打包失败：" + zipped.error());
    return download_answer(archive, "result.zip", link_origin);
}

} // namespace kelpa
