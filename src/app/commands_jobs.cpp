/*
 * Registers the job commands in the command table: submitting, retrying, cancelling, deleting,
 * listing, reading and editing. Each handler first fetches the application state, which fails
 * while startup is still under way, then reads its arguments, and only then calls the job function
 * and turns its result into a reply with answer(). TRY leaves the handler at the first failure, so
 * a job function never runs without a state or with an argument that could not be read. The owner
 * comes from the runner context, not from the call's arguments.
 */
#include "app/app_internal.h"

#include "books/books.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"
#include "runner/runner_context.h"

namespace kelpa {

void register_job_commands(CommandTable& table)
{
    table.add("submit_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // The submission sits one level down, in an object under "args"; the other commands read
        // their values from the top level of the call.
        auto args = TRY(call.args.record("args", { "path", "name", "mode" }));
        auto path = TRY(args.required_string("path"));
        auto name = TRY(args.optional_string("name"));
        auto mode = TRY(args.optional_string("mode"));
        // A missing name or mode is passed on as an empty optional; no default is chosen here.
        return answer(submit_job(*state->runner, SubmitArgs { path, name, mode }));
    });
    table.add("retry_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto keep = TRY(call.args.optional_bool("keepEdited"));
        // An absent keepEdited counts as false, so edited pages are kept only when the caller
        // sends an explicit true.
        return answer(retry_job(*state->jobs, state->runner->owner, id,
            keep.value_or(false) ? EditedPages::Keep : EditedPages::Recognise));
    });
    table.add("retry_page", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto index = TRY(call.args.required_u32("index"));
        return answer(retry_page(*state->jobs, state->runner->owner, id, index));
    });
    table.add("cancel_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // Takes the whole runner context, as submit_job does: the owner, the job store and the
        // engine travel together in it.
        return answer(cancel_job(*state->runner, id));
    });
    table.add("delete_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // Deletion needs the book library beside the job store. Setup passes the same two to
        // finish_interrupted_deletions, for deletions an earlier run did not complete.
        return answer(delete_job(*state->jobs, *state->books, state->runner->owner, id));
    });
    table.add("list_jobs", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        return answer(list_jobs(*state->jobs, state->runner->owner));
    });
    table.add("get_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(get_job(*state->jobs, state->runner->owner, id));
    });
    table.add("page_image", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto index = TRY(call.args.required_u32("index"));
        return answer(page_image(*state->jobs, state->runner->owner, id, index));
    });
    table.add("page_path", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto index = TRY(call.args.required_u32("index"));
        return answer(page_path(*state->jobs, state->runner->owner, id, index));
    });
    table.add("save_job_text", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto text = TRY(call.args.required_string("text"));
        return answer(save_job_text(*state->jobs, id, text));
    });
    table.add("save_page_text", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto page = TRY(call.args.required_u32("page"));
        auto text = TRY(call.args.required_string("text"));
        return answer(save_page_text(*state->jobs, state->runner->owner, id, page, text));
    });
    table.add("save_block", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto page = TRY(call.args.required_u32("page"));
        auto block = TRY(call.args.required_string("block"));
        auto text = TRY(call.args.required_string("text"));
        return answer(save_block(*state->jobs, state->runner->owner, id, page, block, text));
    });
}

} // namespace kelpa
