#include "app/app_internal.h"

#include "export/export.h"
#include "runner/runner_context.h"

namespace kelpa {

namespace {

Result<std::string> export_answer(Result<ExportFile> exported)
{
    if (!exported.ok())
        return fail(std::move(exported).error());
    return export_file_to_json(exported.value());
}

std::string json_string_text(const std::string& text) { return dump_compact(Json(text)); }

} // namespace

void register_export_commands(CommandTable& table)
{
    table.add("export_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto args = TRY(call.args.record("args", { "id", "format", "path" }));
        ExportArgs record;
        record.id = TRY(args.required_string("id"));
        record.format = TRY(args.required_string("format"));
        record.path = TRY(args.required_string("path"));
        return answer(export_answer(export_job_file(*state->jobs, *state->engine, state->runner->owner, record)));
    });
    table.add("export_job_ebook", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto args = TRY(call.args.record("args", { "id", "title", "format", "path" }));
        JobEbookArgs record;
        record.id = TRY(args.required_string("id"));
        record.title = TRY(args.optional_string("title"));
        record.format = TRY(args.required_string("format"));
        record.path = TRY(args.required_string("path"));
        return answer(
            export_answer(export_job_ebook_file(*state->jobs, *state->engine, state->runner->owner, record)));
    });
    table.add("save_and_open_html", [](CommandCall& call) -> CommandResult {
        auto path = TRY(call.args.required_string("path"));
        auto html = TRY(call.args.required_string("html"));
        auto saved = TRY(save_print_html(path, html));
        return std::optional<std::string>(json_string_text(saved));
    });
    table.add("pecha_font", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        fs::path fallbacks[] = { fs::path(std::string(system_tibetan_font)) };
        auto font = TRY(pecha_font_base64(state->engine_dir, fallbacks));
        return std::optional<std::string>(json_string_text(font));
    });
}

} // namespace kelpa
