/*
 * Gives the book tests their stores, sample records and ways to look at results. BookLibraryTest
 * keeps a book store and a job store under one temporary directory. Tests fill them through
 * add_book, add_job or create, run a command, then compare its answer with the record in memory
 * (stored) and on disk (on_disk).
 */
#pragma once

// A temporary data directory with a book store and a job store for the book tests.

#include "base/files.h"
#include "base/json.h"
#include "books/books_internal.h"
#include "jobs/jobs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

namespace kelpa::testing {

// make_job uses this as the default owner and tests pass it to commands, so jobs belong to the
// caller unless a test names another owner.
inline constexpr std::string_view profile = "local";

// An unreadable file gives a marker text, so a comparison fails with a visible reason.
inline std::string read_text(const fs::path& path)
{
    auto bytes = read_file(path);
    return bytes.ok() ? bytes.value() : std::string("<unreadable>");
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but keeps
// running.
inline void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file(path, text).ok()) << path;
}

inline BookRecord make_book(std::string id, std::string title = "བོད་ཡིག", OcrMode mode = OcrMode::Tibetan)
{
    BookRecord r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.mode = mode;
    r.created_at = "2024-05-01T08:30:00Z";
    r.updated_at = "2024-05-01T08:30:00Z";
    r.version = 1;
    return r;
}

// Page counts and state are stored as given and not checked against each other, and the name is
// the id plus ".pdf".
inline JobRecord make_job(std::string id, OcrMode mode = OcrMode::Tibetan, JobState state = JobState::Done,
    uint32_t total = 1, uint32_t done = 1, std::string owner = std::string(profile))
{
    JobRecord j;
    j.id = std::move(id);
    j.owner = std::move(owner);
    j.name = j.id + ".pdf";
    j.mode = mode;
    j.state = state;
    j.created_at = "2024-05-01T08:30:00Z";
    j.updated_at = j.created_at;
    j.total_pages = total;
    j.done_pages = done;
    return j;
}

// On an error answer the test is marked failed and gets a null Json, so it can go on.
inline Json parse_answer(const Result<std::string>& answer)
{
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? std::string() : answer.error());
    if (!answer.ok())
        return Json();
    return Json::parse(answer.value());
}

inline std::string error_of(const Result<std::string>& answer)
{
    EXPECT_FALSE(answer.ok()) << (answer.ok() ? answer.value() : std::string());
    return answer.ok() ? std::string() : answer.error();
}

// A books folder and a jobs folder under one temporary data directory.
class BookLibraryTest : public ::testing::Test {
protected:
    BookLibraryTest()
        : books(std::make_shared<BookStore>(dir.path() / "books"))
        , jobs(std::make_shared<JobStore>(dir.path() / "jobs"))
    {
        fs::create_directories(dir.path() / "books");
        fs::create_directories(dir.path() / "jobs");
    }

    void add_job(JobRecord job)
    {
        jobs->with_records([&](JobMap& map) { map.insert_or_assign(job.id, std::move(job)); });
    }

    // A book stored in memory and on disk.
    void add_book(const BookRecord& record)
    {
        // Saves before touching the map: if the save fails, ASSERT returns and the book is not in
        // memory either.
        ASSERT_TRUE(save_book(*books, record).ok());
        books->with_records([&](BookMap& map) { map.insert_or_assign(record.id, record); });
    }

    // Creates a book through the command and answers its id.
    std::string create(std::string_view title = "དཔེ་ཆ།", std::string_view mode = "tibetan")
    {
        auto answer = parse_answer(create_book(*books, title, mode));
        return answer.value("id", std::string());
    }

    BookRecord stored(std::string_view id)
    {
        auto found = find_book(*books, id);
        EXPECT_TRUE(found.ok()) << id;
        return found.ok() ? found.value() : BookRecord {};
    }

    BookRecord on_disk(std::string_view id)
    {
        auto record = book_record_from_json(read_text(book_file(id)));
        EXPECT_TRUE(record.ok()) << (record.ok() ? std::string() : record.error());
        return record.ok() ? record.value() : BookRecord {};
    }

    fs::path book_file(std::string_view id) const { return books->book_folder(id) / "book.json"; }

    // Makes every later save of the book fail: its folder becomes a plain file.
    void break_folder(std::string_view id)
    {
        // The folder must go first, since a file cannot be written over a directory.
        fs::remove_all(books->book_folder(id));
        write_text(books->book_folder(id), "not a folder");
    }

    // Must stay the first member: books and jobs are built from its path, and members are
    // initialised in the order declared.
    TempDir dir;
    std::shared_ptr<BookStore> books;
    std::shared_ptr<JobStore> jobs;
};

// Fixed ids of the program's form.
inline std::string book_id(char digit) { return "book_" + std::string(32, digit); }

} // namespace kelpa::testing
