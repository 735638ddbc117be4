/*
 * Checks command dispatch from the caller's side: a name and JSON arguments go in, and a success
 * flag with a text comes out. Some tests call through an AppFixture, while others build or fill a
 * CommandTable and pass it to dispatch_command with a FakeAppHandle that has no state registered.
 * In that second form the callback receives JSON text, so an error arrives in quotes, whereas the
 * fixture's replies compare without them. Replies that may come from another task are collected
 * through a promise with a ten-second limit, so a lost reply fails the test instead of hanging it.
 */
#include "app_test_support.h"

#include "update/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>

using namespace kelpa;
using namespace kelpa::testing;

namespace {

TEST(Dispatch, NamesAreMatchedByteForByte)
{
    AppFixture f;
    // Each name is a near miss of `app_info` or no command at all: other case, a space after or
    // before, a hyphen for the underscore, and the empty name. The error must quote the name
    // untouched, spaces included.
    for (std::string name : { "App_info", "app_info ", " app_info", "app-info", "nosuch", "" }) {
        SCOPED_TRACE("[" + name + "]");
        auto reply = f.call(name);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, "command `" + name + "` not found");
    }
    // The exact spelling still works, so the refusals above come from the names and not from a
    // fixture that refuses everything.
    EXPECT_TRUE(f.call("app_info").ok);
}

TEST(Dispatch, TableHoldsTheCommandsOfTheLandedSubsystems)
{
    auto table = build_command_table();
    ASSERT_TRUE(table.ok()) << table.error();
    auto names = (*table)->names();
    // Only presence is checked, so a new command does not break this test, but removing or
    // renaming a listed one does.
    for (auto name : { "app_info", "set_max_pages", "set_locale", "set_engine_mode", "set_data_dir", "reset_data_dir",
             "submit_job", "list_jobs", "get_job", "page_image", "page_path", "save_job_text", "save_page_text",
             "save_block", "engine_ping", "engine_status", "engine_call", "cancel_update" }) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

TEST(Dispatch, NameRegisteredTwiceFailsTheTable)
{
    CommandTable table;
    // The return type is spelled out because the lambda returns an optional string that has to
    // convert to CommandResult. The string is the JSON text of the answer, here the literal null.
    auto body = [](CommandCall&) -> CommandResult { return std::optional<std::string>("null"); };
    table.add("app_info", body);
    table.add("list_jobs", body);
    EXPECT_TRUE(table.check().ok());
    // add() gives no sign of the clash; it surfaces in check(), which passed with the same two
    // names a moment earlier. The message names `app_info` and leaves out `list_jobs`, which was
    // added once.
    table.add("app_info", body);
    auto checked = table.check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "commands registered more than once: app_info");
}

TEST(Dispatch, CancelUpdateIsAnsweredInlineWithNull)
{
    // No state is registered: cancel_update needs none.
    auto app = std::make_shared<FakeAppHandle>();
    auto table = build_command_table().value();
    // The flag is shared by the whole process, so it is cleared first; otherwise a value left by
    // an earlier test could satisfy the last check.
    update_cancel_requested.store(false);
    bool replied = false;
    // Arguments of any shape are ignored.
    dispatch_command(*table, app, "cancel_update", Json::array({ 1, 2 }), [&](bool ok, std::string json_text) {
        replied = true;
        EXPECT_TRUE(ok);
        EXPECT_EQ(json_text, "null");
    });
    EXPECT_TRUE(replied); // before dispatch_command returned
    EXPECT_TRUE(update_cancel_requested.load());
}

TEST(Dispatch, ArgumentRecordsArriveUnderArgs)
{
    AppFixture f;
    // The cases go from the outside in: no `args` key, `args` of the wrong type, a list of two
    // values where three are needed, a record without `path`, then fields of the wrong type.
    // Errors inside the record name the dotted key, such as `args.path`.
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        // The record's fields at the top level are not the record.
        { { { "path", "/tmp/x.pdf" }, { "name", "x" }, { "mode", "tibetan" } },
            "command `submit_job` is missing the required key `args`" },
        { { { "args", "/tmp/x.pdf" } },
            "invalid value for key `args` of command `submit_job`: expected an object or an array of 3 values, found a "
            "string" },
        { { { "args", Json::array({ "/tmp/x.pdf", nullptr }) } },
            "invalid value for key `args` of command `submit_job`: expected an object or an array of 3 values, found an "
            "array" },
        { { { "args", { { "name", "x" } } } }, "command `submit_job` is missing the required key `args.path`" },
        { { { "args", { { "path", 1 } } } },
            "invalid value for key `args.path` of command `submit_job`: expected a string, found an integer" },
        { { { "args", { { "path", "/x" }, { "mode", 3 } } } },
            "invalid value for key `args.mode` of command `submit_job`: expected a string or null, found an integer" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = f.call("submit_job", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, c.error);
    }
    // Well-formed records, as an object with extra keys or as a list, reach the
    // command itself, whose own answer names no argument.
    for (Json args : { Json { { "args", { { "path", "/nonexistent/x.pdf" }, { "name", nullptr }, { "extra", 1 } } } },
             Json { { "args", Json::array({ "/nonexistent/x.pdf", "name", "books" }) } } }) {
        SCOPED_TRACE(args.dump());
        auto reply = f.call("submit_job", args);
        EXPECT_FALSE(reply.ok);
        // An argument error would contain the command name or the key `args`, as the cases above
        // show. Finding neither proves that the arguments were accepted and the failure comes from
        // the command's own work on a path that does not exist.
        EXPECT_EQ(reply.text.find("submit_job"), std::string::npos) << reply.text;
        EXPECT_EQ(reply.text.find("args"), std::string::npos) << reply.text;
    }
}

TEST(Dispatch, ArgumentFormsOfTheJobAndEngineCommands)
{
    AppFixture f;
    // The index cases sit at the edges of an unsigned 32-bit value: -1 is below it, 4294967296 is
    // one past the largest, and 1.0 is refused as a fraction although it is whole. The id `job_x`
    // draws no complaint there, so the index is reported first. Unknown keys are ignored, but
    // `app_info` refuses a list in place of the object.
    struct Case {
        std::string name;
        Json args;
        bool ok;
        std::string text;
    } cases[] = {
        { "list_jobs", { { "ignored", 1 } }, true, "[]" },
        { "get_job", Json::object(), false, "command `get_job` is missing the required key `id`" },
        { "get_job", { { "id", "job_00000000000000000000000000000000" } }, false, "任务不存在" },
        { "page_image", { { "id", "job_x" }, { "index", -1 } }, false,
            "invalid value for key `index` of command `page_image`: expected an integer from 0 to 4294967295, found an "
            "integer" },
        { "page_path", { { "id", "job_x" }, { "index", 4294967296ull } }, false,
            "invalid value for key `index` of command `page_path`: expected an integer from 0 to 4294967295, found an "
            "integer" },
        { "page_path", { { "id", "job_x" }, { "index", 1.0 } }, false,
            "invalid value for key `index` of command `page_path`: expected an integer from 0 to 4294967295, found a "
            "number with a fraction" },
        { "save_block", { { "id", "job_x" }, { "page", 1 }, { "text", "t" } }, false,
            "command `save_block` is missing the required key `block`" },
        { "engine_call", { { "params", nullptr } }, false, "command `engine_call` is missing the required key `method`" },
        { "app_info", Json::array(), false, "the arguments of command `app_info` must be a JSON object" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        auto reply = f.call(c.name, c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        EXPECT_EQ(reply.text, c.text);
    }
}

TEST(Dispatch, CommandsNeedingStateAnswerBeforeSetUpHasRegisteredIt)
{
    // Nothing is registered on this handle, as during start-up. The command must answer with an
    // error rather than crash or stay silent.
    auto app = std::make_shared<FakeAppHandle>();
    auto table = build_command_table().value();
    std::promise<std::pair<bool, std::string>> done;
    dispatch_command(*table, app, "app_info", Json::object(),
        [&](bool ok, std::string json_text) { done.set_value({ ok, json_text }); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, text] = future.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "\"the application has not finished starting\"");
}

TEST(Dispatch, CallsRunAsTheirOwnTasks)
{
    // A command that blocks does not hold up the next call or the dispatcher.
    CommandTable table;
    // Shared ownership through the captured copy keeps the gate alive for as long as the blocked
    // body uses it.
    auto gate = std::make_shared<Notify>();
    table.add("wait", [gate](CommandCall&) -> CommandResult {
        gate->wait();
        return std::optional<std::string>("\"waited\"");
    });
    // An exception leaving a command body must become an error reply that names the command, not
    // end the process.
    table.add("throw", [](CommandCall&) -> CommandResult { throw std::runtime_error("boom"); });
    auto app = std::make_shared<FakeAppHandle>();

    std::promise<std::string> waited, thrown;
    dispatch_command(table, app, "wait", Json::object(), [&](bool, std::string t) { waited.set_value(t); });
    dispatch_command(table, app, "throw", Json::object(), [&](bool ok, std::string t) {
        EXPECT_FALSE(ok);
        thrown.set_value(t);
    });
    auto thrown_future = thrown.get_future();
    // The order is the proof: `wait` was dispatched first and is still blocked here, yet `throw`
    // has to answer. The gate opens only afterwards, so running commands inline or one after
    // another would never get this far.
    ASSERT_EQ(thrown_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(thrown_future.get(), "\"command `throw` failed: boom\"");
    gate->notify();
    auto waited_future = waited.get_future();
    ASSERT_EQ(waited_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited_future.get(), "\"waited\"");
}

} // namespace
