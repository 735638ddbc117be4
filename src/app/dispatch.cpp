/*
 * Looks commands up by name, runs them and delivers the outcome through a reply callback.
 * Registration fills the table first, check() reports names registered twice, and dispatch_command
 * then reads the table for each call. An inline command runs on the caller's thread; any other
 * goes to a spawned task once its arguments are known to be a JSON object. Both paths end in
 * run_command, which turns failures and exceptions into an error reply.
 */
#include "app/app_internal.h"

#include "base/sync.h"

#include <exception>
#include <fmt/format.h>

namespace kelpa {

namespace {

std::string error_json(std::string_view text) { return dump_compact(Json(std::string(text))); }

// Runs the command to its end and completes the reply, whatever happens inside.
void run_command(const CommandTable::Entry& entry, CommandCall& call, const CommandReply& reply)
{
    CommandResult result = std::optional<std::string>();
    // An exception must not leave this function: in a spawned task no caller could catch it, and
    // the reply would never be sent.
    try {
        result = entry.body(call);
    } catch (std::exception const& e) {
        result = fail(fmt::format("command `{}` failed: {}", call.name, e.what()));
    } catch (...) {
        result = fail(fmt::format("command `{}` failed", call.name));
    }
    if (!result.ok()) {
        reply(false, error_json(result.error()));
        return;
    }
    // No answer: the application is restarting and the caller goes with it.
    if (!result.value())
        return;
    // The answer is already JSON text and goes out unchanged, whereas an error is plain text that
    // error_json has to quote.
    reply(true, std::move(*result.value()));
}

} // namespace

Result<std::shared_ptr<const AppState>> CommandCall::state() const
{
    // Read once into a shared pointer, so the state tested here is the one returned and it stays
    // alive while the command uses it.
    auto current = app->state();
    if (!current)
        return fail(std::string("the application has not finished starting"));
    return current;
}

void CommandTable::add(std::string name, CommandBody body, CommandRun run)
{
    // The first registration stays in force and a repeat is only noted: adding "get_job" twice
    // keeps the first body and makes check() fail with that name.
    if (m_entries.contains(name)) {
        m_duplicates.push_back(std::move(name));
        return;
    }
    m_entries.emplace(std::move(name), Entry { std::move(body), run });
}

Result<void> CommandTable::check() const
{
    if (m_duplicates.empty())
        return {};
    std::string names;
    for (auto const& name : m_duplicates)
        names += (names.empty() ? "" : ", ") + name;
    return fail("commands registered more than once: " + names);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const
{
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const
{
    std::vector<std::string> out;
    for (auto const& [name, entry] : m_entries)
        out.push_back(name);
    return out;
}

void dispatch_command(const CommandTable& table, const std::shared_ptr<AppHandle>& app, std::string_view name,
    Json args, CommandReply reply)
{
    auto const* entry = table.find(name);
    if (!entry) {
        reply(false, error_json(fmt::format("command `{}` not found", name)));
        return;
    }
    // A call without arguments may arrive as null; as an empty object it passes the object test
    // below.
    if (args.is_null())
        args = Json::object();
    if (entry->run == CommandRun::Inline) {
        CommandCall call { std::string(name), app, CommandArgs(std::string(name), std::move(args)) };
        run_command(*entry, call, reply);
        return;
    }
    if (!args.is_object()) {
        reply(false, error_json(fmt::format("the arguments of command `{}` must be a JSON object", name)));
        return;
    }
    // The task owns copies of everything it uses; the caller's texts may be gone.
    auto call = std::make_shared<CommandCall>(
        CommandCall { std::string(name), app, CommandArgs(std::string(name), std::move(args)) });
    spawn_task([entry = *entry, call, reply = std::move(reply)] { run_command(entry, *call, reply); });
}

} // namespace kelpa
