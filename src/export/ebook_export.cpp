/*
 * Exports one finished job as an ebook by handing its content to the sidecar engine. The job is
 * loaded for its owner, its state and the format are checked, and only then is the output folder
 * created and the engine called with the job as JSON. The first step that fails ends the export
 * with its error.
 */
#include "export/export.h"

#include "base/text.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <array>

namespace kelpa {

namespace {

// Both spellings of each PDF kind reach the engine as written.
constexpr std::array<std::string_view, 5> ebook_formats { "epub", "pdfReflow", "pdf-reflow", "pdfLayered",
    "pdf-layered" };

} // namespace

bool is_ebook_format(std::string_view word)
{
    for (auto format : ebook_formats) {
        if (format == word)
            return true;
    }
    return false;
}

Result<ExportFile> export_job_ebook_file(JobStore& jobs, Sidecar& engine, std::string_view owner,
    const JobEbookArgs& args)
{
    auto loaded = load_job(jobs, args.id, owner);
    if (!loaded.ok())
        return fail(loaded.error().text());
    auto const& job = loaded.value();
    if (job.state != JobState::Done)
        return fail("识别尚未完成，不能生成电子书");

    // The trimmed word is used from here on, so " epub " is accepted and reaches the engine as
    // "epub".
    std::string format(trim_unicode(args.format));
    if (!is_ebook_format(format))
        return fail("电子书不支持格式：" + format);

    TRY_VOID(create_export_folder(args.path));

    std::string title = job.name;
    if (args.title) {
        // A title of white space alone counts as none, and the job's name stays.
        auto trimmed = trim_unicode(*args.title);
        if (!trimmed.empty())
            title = std::string(trimmed);
    }

    // "export.book" takes a list of files, so a single job goes in as a list of one.
    Json files = Json::array();
    files.push_back(book_file_item(job, jobs.root()));
    Json params { { "format", format }, { "title", title }, { "files", std::move(files) }, { "output", args.path } };
    auto reply = sidecar_call(engine, "export.book", std::move(params), export_engine_timeout);
    if (!reply.ok())
        return fail(reply.error().text());

    // The size is read only after the engine has reported success.
    return ExportFile { args.path, export_file_name(args.path, title, format), exported_file_size(args.path) };
}

} // namespace kelpa
