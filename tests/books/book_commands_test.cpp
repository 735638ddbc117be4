// The preview, review and export commands through the application's dispatcher:
// their names, argument keys and answers as the front end sees them.

#include "book_fixture.h"

#include "app/app.h"
#include "runner/runner_context.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kelpa::testing {
namespace {

// What a command sent back. The defaults describe a failure with a null value, which is what
// call() returns if no answer arrives in time.
struct Reply {
    bool ok { false };
    Json value; // the answer, or the error sentence as a JSON string
};

// Sets up a small application around the fixture's own jobs and books: one finished job with a
// single page, and one book that refers to it by id. What the tests add to those stores is
// therefore what the commands see.
class BookCommands : public BookLibraryTest {
protected:
    BookCommands()
    {
        auto job = make_job("job_a", OcrMode::Tibetan, JobState::Done, 1, 1);
        job.name = "A";
        job.text = "ཀ";
        PageResult page;
        page.index = 1;
        page.text = "ཀ";
        job.pages = { page };
        add_job(job);
        auto record = make_book(book_id('a'), "T");
        // The link between the two records: preview, review and export reach the page text through
        // this id.
        record.job_ids = { "job_a" };
        add_book(record);

        // No engine bridge: the ebook formats must say so.
        auto runner = std::make_shared<RunnerContext>(RunnerContext { { std::string(profile), jobs, nullptr }, dir.path() });
        // The state has to be handed to the app before the first call. It shares the job and book
        // stores with the runner and the fixture, and all its folders lie in the test's temporary
        // one.
        app->manage(std::make_shared<AppState>(AppState { .engine_dir = dir.path(), .settings_dir = dir.path(),
            .data_dir = dir.path(), .engine = nullptr, .jobs = jobs, .books = books, .runner = runner }));
        table = build_command_table().value();
    }

    // Turns the dispatcher's callback into an ordinary return value: it sends the command, then
    // waits up to 20 seconds for the callback to fill in the reply. A timeout is recorded as a
    // test failure, and the caller still gets a Reply.
    Reply call(std::string_view name, Json args)
    {
        // Shared with the reply callback, which may outlive a wait that timed out.
        struct Pending {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Reply> reply;
        };
        auto pending = std::make_shared<Pending>();
        dispatch_command(*table, app, name, std::move(args), [pending](bool ok, std::string text) {
            // The callback may run on another thread. Setting the reply under the lock keeps the
            // wake-up from slipping in between the waiter's test and its sleep.
            std::lock_guard lock(pending->mutex);
            // The text is JSON in both cases, so an error sentence arrives as a quoted string and
            // is unpacked here.
            pending->reply = Reply { ok, Json::parse(text) };
            pending->cv.notify_all();
        });
        // Locked only after the dispatch has returned: a callback that runs inside the dispatch
        // takes the same mutex and would otherwise block forever.
        std::unique_lock lock(pending->mutex);
        EXPECT_TRUE(pending->cv.wait_for(lock, std::chrono::seconds(20), [&] { return pending->reply.has_value(); }))
            << name;
        return pending->reply.value_or(Reply {});
    }

    // Initialised here, ahead of the constructor's body, which already needs the app.
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(std::vector<std::string> {});
    std::shared_ptr<const CommandTable> table;
};

TEST_F(BookCommands, PreviewAndReview)
{
    auto preview = call("preview_book", { { "id", book_id('a') } });
    ASSERT_TRUE(preview.ok) << preview.value;
    EXPECT_EQ(preview.value["completedPages"], 1);
    auto review = call("review_book", { { "id", book_id('a') } });
    ASSERT_TRUE(review.ok) << review.value;
    // No table of contents was saved for this book, so the review falls back to the automatic one.
    EXPECT_EQ(review.value["tocSource"], "auto");

    EXPECT_EQ(call("preview_book", { { "id", book_id('9') } }).value, "书籍不存在");
    // Without the id the command's own code has nothing to work on; the error names the missing
    // key.
    auto missing = call("review_book", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("`id`"), std::string::npos) << missing.value;
}

TEST_F(BookCommands, ExportArgumentForms)
{
    // The test does not create the folder "out", so the export has to.
    auto path = (dir.path() / "out" / "book.md").native();
    struct Case {
        const char* name;
        Json args;
        bool ok;
        std::string answer; // the file name, or the error sentence
    };
    // The array form is positional: id, format, path, and optionally a boolean in fourth place. It
    // must give the same result as the object with named keys.
    std::vector<Case> cases = {
        { "object", { { "id", book_id('a') }, { "format", "md" }, { "path", path } }, true, "book.md" },
        { "array of three", Json::array({ book_id('a'), "md", path }), true, "book.md" },
        { "array of four", Json::array({ book_id('a'), "md", path, true }), true, "book.md" },
        { "engine format without an engine", Json::array({ book_id('a'), "epub", path }), false,
            "电子书导出需要 OCR 引擎" },
        { "unknown book", Json::array({ book_id('9'), "md", path }), false, "书籍不存在" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call("export_book", { { "args", c.args } });
        ASSERT_EQ(reply.ok, c.ok) << reply.value;
        // A success answers with an object that holds the file name, a failure with the bare
        // sentence.
        EXPECT_EQ(c.ok ? reply.value["filename"] : reply.value, c.answer);
    }
    // The successful forms all wrote to this one path, and the failures after them left it alone.
    // The text is built from the book's title T, the job's name A and the page's single letter.
    EXPECT_EQ(read_text(path), "# T\n\n## A\n\nཀ\n");

    // Unreadable records are the dispatcher's argument errors, naming the key.
    for (auto const& bad : { Json(), Json::array({ book_id('a'), "md" }), Json { { "id", book_id('a') } },
             Json { { "id", book_id('a') }, { "format", "md" }, { "path", path }, { "partial", "yes" } } }) {
        SCOPED_TRACE(bad.dump());
        // The null entry stands for a call without any `args` key, so that a missing record and an
        // unreadable one are held to the same rule.
        auto reply = call("export_book", bad.is_null() ? Json::object() : Json { { "args", bad } });
        EXPECT_FALSE(reply.ok);
        EXPECT_NE(reply.value.get<std::string>().find("`args`"), std::string::npos) << reply.value;
    }
}

// An argument record that cannot be read gives one sentence: the key and command, then
// what the record's reader expected where and what it found.
TEST_F(BookCommands, ArgumentErrorsOfTheBookRecordsReadAsOneSentence)
{
    auto id = book_id('a');
    // The part after "at" is the place inside the argument, written as a JSON pointer: "/0/title"
    // is the title of the first entry, and "/" is used for the record itself. An argument with the
    // wrong type as a whole may have no such part, as with the number 5 for `toc`.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        { "update_book_catalog", { { "args", { { "id", id }, { "author", 5 } } } },
            "invalid value for key `args` of command `update_book_catalog`: invalid value for `author` at /author: "
            "expected a string or null, found the number 5" },
        { "update_book_catalog", { { "args", 5 } },
            "invalid value for key `args` of command `update_book_catalog`: expected an object at /, found the number 5" },
        { "update_book_catalog", { { "args", Json::object() } },
            "invalid value for key `args` of command `update_book_catalog`: missing field `id` at /" },
        { "save_book_toc", { { "id", id }, { "toc", 5 } },
            "invalid value for key `toc` of command `save_book_toc`: expected an array of table-of-contents entries or "
            "null, found the number 5" },
        { "save_book_toc", { { "id", id }, { "toc", Json::parse(R"([{"title": 1, "level": 1, "pageNumber": 1}])") } },
            "invalid value for key `toc` of command `save_book_toc`: invalid value for `title` at /0/title: expected a "
            "string, found the number 1" },
        { "export_book", { { "args", "md" } },
            "invalid value for key `args` of command `export_book`: expected an object or an array of 3 or 4 values, "
            "found the text \"md\"" },
        { "export_book", { { "args", Json::array({ id, "md" }) } },
            "invalid value for key `args` of command `export_book`: expected an object or an array of 3 or 4 values, "
            "found an array" },
        { "export_book", { { "args", { { "id", id }, { "format", "md" }, { "path", "x.md" }, { "partial", "yes" } } } },
            "invalid value for key `args` of command `export_book`: invalid value for `partial` at /partial: expected "
            "true or false, found the text \"yes\"" },
    };
    // None of these calls may reach the command's own checks: the sentences come from reading the
    // arguments, so a well-formed id of an existing book does not help.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply.ok);
        // The whole sentence is compared, so any change of wording in a reader has to be made in
        // the table too.
        EXPECT_EQ(reply.value, c.error);
    }
}

} // namespace
} // namespace kelpa::testing
