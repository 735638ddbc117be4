/*
 * Registers the commands that export a job to a file, save HTML for printing and return a font as
 * base64 text. The two job exports copy the "args" record into a struct, fetch the engine and
 * answer with the exported file described as JSON. The other two answer with a single JSON string.
 */
#include "app/app_internal.h"

#include "export/export.h"
#include "runner/runner_context.h"
#include "sidecar/sidecar.h"

namespace kelpa {

namespace {

Result<std::string> export_answer(Result<ExportFile> exported)
{
    if (!exported.ok())
        return fail(std::move(exported).error());
    return export_file_to_json(exported.value());
}

// Adds the quotes and escapes that make plain text a valid JSON answer: a"b becomes "a\"b".
std::string json_string_text(const std::string& text) { return dump_compact(Json(text)); }

// Set-up always makes the engine bridge; a state without one answers as an engine that never started.
Result<Sidecar*> engine_of(const AppState& state)
{
    if (!state.engine)
        return fail(SidecarError::not_started().text());
    return state.engine.get();
}

} // namespace

void register_export_commands(CommandTable& table)
{
    table.add("export_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // The order of these names also fixes the list form: id, format, path.
        auto args = TRY(call.args.record("args", { "id", "format", "path" }));
        ExportArgs record;
        record.id = TRY(args.required_string("id"));
        record.format = TRY(args.required_string("format"));
        record.path = TRY(args.required_string("path"));
        // Fetched after the arguments, so a bad argument is reported even when there is no engine.
        auto engine = TRY(engine_of(*state));
        return answer(export_answer(export_job_file(*state->jobs, *engine, state->runner->owner, record)));
    });
    table.add("export_job_ebook", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // An object may leave out title, but the list form must have four values, since record
        // compares the lengths.
        auto args = TRY(call.args.record("args", { "id", "title", "format", "path" }));
        JobEbookArgs record;
        record.id = TRY(args.required_string("id"));
        record.title = TRY(args.optional_string("title"));
        record.format = TRY(args.required_string("format"));
        record.path = TRY(args.required_string("path"));
        auto engine = TRY(engine_of(*state));
        return answer(export_answer(export_job_ebook_file(*state->jobs, *engine, state->runner->owner, record)));
    });
    table.add("save_and_open_html", [](CommandCall& call) -> CommandResult {
        // Does not fetch the state, so this command does not depend on one being set.
        auto path = TRY(call.args.required_string("path"));
        auto html = TRY(call.args.required_string("html"));
        auto saved = TRY(save_print_html(path, html));
        return std::optional<std::string>(json_string_text(saved));
    });
    table.add("pecha_font", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // Passed as an array, so further fallback paths can be added here.
        fs::path fallbacks[] = { fs::path(std::string(system_tibetan_font)) };
        auto font = TRY(pecha_font_base64(state->engine_dir, fallbacks));
        return std::optional<std::string>(json_string_text(font));
    });
}

} // namespace kelpa
