/*
 * Registers the commands that list, edit, arrange, preview and export books. A handler fetches the
 * state, reads its arguments one after another, and passes them with the stores it needs to the
 * book function, whose result goes through answer(). The first failure ends the handler, so the
 * book function does not run on partly read arguments, and only the first bad argument is
 * reported. Structured arguments go through their own readers, whose errors are reworded to name
 * the command and key.
 */
#include "app/app_internal.h"

#include "books/books.h"
#include "jobs/jobs.h"
#include "runner/runner_context.h"

namespace kelpa {

namespace {

// Order and duplicates are kept as sent, and an empty list is accepted. A null value counts as a
// wrong type, not as a missing key.
Result<std::vector<std::string>> required_string_list(const CommandArgs& args, std::string_view key)
{
    auto const* v = args.find(key);
    if (!v)
        return fail(args.missing(key));
    if (!v->is_array())
        return fail(args.invalid(key, "a list of strings"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (auto const& item : *v) {
        // One item of another type rejects the whole list, so the caller does not get a shortened
        // one.
        if (!item.is_string())
            return fail(args.invalid(key, "a list of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A record reader's message (a whole sentence: what was expected where, and what was
// found) becomes the shell's argument error for that key.
template<typename T>
Result<T> argument(const CommandArgs& args, std::string_view key, Result<T> read)
{
    // A reader error "x" for the key args of export_book becomes "invalid value for key `args` of
    // command `export_book`: x".
    if (!read.ok())
        return fail(args.unreadable(key, read.error()));
    return std::move(read).value();
}

} // namespace

void register_book_commands(CommandTable& table)
{
    table.add("list_books", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto include_archived = TRY(call.args.optional_bool("includeArchived"));
        // The owner comes from the runner in the state, not from the arguments, so a command
        // cannot name a different one. The other handlers that pass an owner take it from the same
        // place.
        return answer(list_books(*state->books, *state->jobs, state->runner->owner, include_archived));
    });
    table.add("get_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(get_book(*state->books, *state->jobs, state->runner->owner, id));
    });
    table.add("create_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto title = TRY(call.args.required_string("title"));
        auto mode = TRY(call.args.required_string("mode"));
        // This handler asks only that mode be a string and passes the text on unchanged; it holds
        // no list of accepted modes.
        return answer(create_book(*state->books, title, mode));
    });
    table.add("rename_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto title = TRY(call.args.required_string("title"));
        return answer(rename_book(*state->books, *state->jobs, state->runner->owner, id, title));
    });
    table.add("update_book_catalog", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        // Uses find, not any_value, so that a missing key gets its own message. An explicit null
        // is present and goes on to the reader.
        auto const* raw = call.args.find("args");
        if (!raw)
            return fail(call.args.missing("args"));
        auto args = TRY(argument(call.args, "args", read_book_catalog_args(*raw)));
        return answer(update_book_catalog(*state->books, *state->jobs, state->runner->owner, args));
    });
    table.add("archive_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // One command serves both directions, so the flag is required: a default could archive or
        // restore a book by accident.
        auto archived = TRY(call.args.required_bool("archived"));
        return answer(archive_book(*state->books, *state->jobs, state->runner->owner, id, archived));
    });
    table.add("save_book_toc", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // An absent toc and a null one both reach read_toc_argument as null, so there is no
        // missing-key error here; the reader decides whether null is acceptable.
        auto toc = TRY(argument(call.args, "toc", read_toc_argument(call.args.any_value("toc"))));
        return answer(save_book_toc(*state->books, *state->jobs, state->runner->owner, id, toc));
    });
    table.add("set_book_cover", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto path = TRY(call.args.required_string("path"));
        return answer(set_book_cover(*state->books, *state->jobs, state->runner->owner, id, path));
    });
    table.add("clear_book_cover", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(clear_book_cover(*state->books, *state->jobs, state->runner->owner, id));
    });
    table.add("book_cover", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(book_cover(*state->books, *state->jobs, state->runner->owner, id));
    });
    table.add("delete_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // Gets only the book store and the id; unlike most handlers here, it passes neither the
        // job store nor an owner.
        return answer(delete_book(*state->books, id));
    });
    table.add("attach_jobs", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // Attaching takes a list of job ids, while detach_book_job below takes a single one.
        auto job_ids = TRY(required_string_list(call.args, "jobIds"));
        return answer(attach_jobs(*state->books, *state->jobs, state->runner->owner, id, job_ids));
    });
    table.add("detach_book_job", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        auto job_id = TRY(call.args.required_string("jobId"));
        return answer(detach_book_job(*state->books, *state->jobs, state->runner->owner, id, job_id));
    });
    table.add("reorder_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        // The ids reach reorder_book in the order sent. This handler does not compare them with
        // the jobs the book holds, nor look for repeated ids.
        auto job_ids = TRY(required_string_list(call.args, "jobIds"));
        return answer(reorder_book(*state->books, *state->jobs, state->runner->owner, id, job_ids));
    });
    table.add("preview_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(preview_book(*state->books, *state->jobs, state->runner->owner, id));
    });
    table.add("review_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto id = TRY(call.args.required_string("id"));
        return answer(review_book(*state->books, *state->jobs, state->runner->owner, id));
    });
    table.add("export_book", [](CommandCall& call) -> CommandResult {
        auto state = TRY(call.state());
        auto const* raw = call.args.find("args");
        if (!raw)
            return fail(call.args.missing("args"));
        // The reader takes the raw JSON value, so the list form that CommandArgs::record accepts
        // is not handled at this point.
        auto args = TRY(argument(call.args, "args", read_book_export_args(*raw)));
        // The engine goes in as a plain pointer, which is null when the state has none. This
        // handler passes that on, where the job export commands fail early through engine_of.
        return answer(
            export_book(*state->books, *state->jobs, state->engine.get(), state->runner->owner, args));
    });
}

} // namespace kelpa
