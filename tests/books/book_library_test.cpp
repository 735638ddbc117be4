/*
 * Checks the commands that create, list, read, rename and delete books. Tests compare three views
 * of a book: the command's JSON answer, the record in the store's memory and book.json on disk.
 * Successful changes must agree in all of them, and a failed save must leave memory as it was.
 * Several tests also fix which check answers first when more than one thing is wrong.
 */
#include "book_fixture.h"

#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// With three-byte letters, 240 characters take 720 bytes, so the title tests can tell a limit in
// characters from one in bytes.
std::string tibetan_letters(size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "ཀ"; // three bytes in UTF-8
    return out;
}

using CreateBook = BookLibraryTest;

TEST_F(CreateBook, ModeAndTitleChecks)
{
    struct Case {
        std::string title;
        std::string mode;
        std::string error; // empty: accepted
        std::string stored_title;
        std::string stored_mode;
    };
    // Titles are trimmed before they are counted: U+3000, 240 letters and a space make 242
    // characters but pass as 240, while 241 letters are refused. Modes are not trimmed, so "
    // books" is unknown. "paddle" is accepted and stored as "books". Five of the cases are
    // accepted, which is the store's size checked at the end.
    std::vector<Case> cases = {
        { "  དཔེ་ཆ  ", "tibetan", "", "དཔེ་ཆ", "tibetan" },
        { "x", "books", "", "x", "books" },
        { "x", "paddle", "", "x", "books" },
        { tibetan_letters(240), "tibetan", "", tibetan_letters(240), "tibetan" },
        { "\u3000" + tibetan_letters(240) + " ", "tibetan", "", tibetan_letters(240), "tibetan" },
        { tibetan_letters(241), "tibetan", "书名不能为空且不能超过 240 个字符", "", "" },
        { " \t\n", "tibetan", "书名不能为空且不能超过 240 个字符", "", "" },
        { "", "Books", "未知的识别入口：Books", "", "" }, // the mode is checked before the title
        { "x", " books", "未知的识别入口： books", "", "" },
        { "x", "", "未知的识别入口：", "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title + " / " + c.mode);
        auto answer = create_book(*books, c.title, c.mode);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(answer), c.error);
            continue;
        }
        auto json = parse_answer(answer);
        EXPECT_EQ(json["title"], c.stored_title);
        EXPECT_EQ(json["mode"], c.stored_mode);
        auto id = json["id"].get<std::string>();
        EXPECT_TRUE(is_book_record_id(id)) << id;
        EXPECT_EQ(on_disk(id).title, c.stored_title);
    }
    // Only the accepted ones exist.
    EXPECT_EQ(books->with_records([](BookMap& m) { return m.size(); }), 5u);
}

TEST_F(CreateBook, NewBookAnswerAndRecord)
{
    auto json = parse_answer(create_book(*books, "ཀ", "tibetan"));
    auto id = json["id"].get<std::string>();
    EXPECT_EQ(json["status"], "empty");
    EXPECT_EQ(json["fileCount"], 0);
    EXPECT_EQ(json["files"], Json::array());
    EXPECT_EQ(json["createdAt"], json["updatedAt"]);
    // Sorted so that the test fixes which keys are present and not their order. A new book's
    // answer has no key for unset details such as author or cover.
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string> { "createdAt", "donePages", "fileCount", "files", "id", "mode", "pageCount",
                        "progress", "status", "title", "updatedAt" }));
    auto record = on_disk(id);
    EXPECT_EQ(record.version, 1u);
    EXPECT_TRUE(record.job_ids.empty());
    EXPECT_EQ(record.created_at, record.updated_at);
    EXPECT_EQ(read_text(book_file(id)).find("\"jobIds\": []"), read_text(book_file(id)).find("\"jobIds\""));
    EXPECT_EQ(stored(id), record);
}

TEST_F(CreateBook, FailedSaveAddsNothing)
{
    // The store's root is made a plain file, so no book folder can be created under it. The save
    // fails, and the new book must not turn up in memory.
    auto blocked = std::make_shared<BookStore>(dir.path() / "file-in-the-way");
    write_text(blocked->root(), "x");
    auto answer = create_book(*blocked, "ཀ", "tibetan");
    EXPECT_TRUE(error_of(answer).starts_with("存储错误：")) << error_of(answer);
    EXPECT_EQ(blocked->with_records([](BookMap& m) { return m.size(); }), 0u);
}

TEST_F(BookLibraryTest, ListBooksOrderAndArchivedFilter)
{
    auto older = make_book(book_id('a'), "older");
    older.updated_at = "2024-05-01T08:30:00Z";
    auto newer = make_book(book_id('b'), "newer");
    newer.updated_at = "2024-05-02T08:00:00Z";
    auto archived = make_book(book_id('c'), "archived");
    archived.updated_at = "2024-05-03T00:00:00Z";
    archived.archived_at = "2024-05-03T00:00:00Z";
    archived.job_ids = { "job_a" };
    add_book(older);
    add_book(newer);
    add_book(archived);
    add_job(make_job("job_a", OcrMode::Tibetan, JobState::Done, 3, 3));

    // Collects titles in the order answered, newest update first. The archived book has the latest
    // date, so it leads the list when the flag is true. Without a flag the list is the same as for
    // false.
    auto titles = [&](std::optional<bool> flag) {
        std::vector<std::string> out;
        for (auto const& s : parse_answer(list_books(*books, *jobs, profile, flag)))
            out.push_back(s["title"]);
        return out;
    };
    EXPECT_EQ(titles(std::nullopt), (std::vector<std::string> { "newer", "older" }));
    EXPECT_EQ(titles(false), (std::vector<std::string> { "newer", "older" }));
    EXPECT_EQ(titles(true), (std::vector<std::string> { "archived", "newer", "older" }));
    EXPECT_EQ(parse_answer(list_books(*books, *jobs, profile, true))[0]["pageCount"], 3);

    // This store's folder is never created, and an empty store still answers an empty array.
    auto empty = std::make_shared<BookStore>(dir.path() / "none");
    EXPECT_EQ(list_books(*empty, *jobs, profile, true).value(), "[]");
}

// Reading must not count as a change: the record in memory, including its version and update time,
// and the bytes of book.json stay the same.
TEST_F(BookLibraryTest, GetBookChangesNothing)
{
    auto id = create();
    auto before = read_text(book_file(id));
    auto record = stored(id);
    EXPECT_EQ(parse_answer(get_book(*books, *jobs, profile, id))["id"], id);
    EXPECT_EQ(stored(id), record);
    EXPECT_EQ(read_text(book_file(id)), before);
    EXPECT_EQ(error_of(get_book(*books, *jobs, profile, book_id('9'))), "书籍不存在");
}

TEST_F(BookLibraryTest, RenameBook)
{
    auto id = create("ཀ");
    // The title is checked before the lookup.
    EXPECT_EQ(error_of(rename_book(*books, *jobs, profile, book_id('9'), " ")), "书名不能为空且不能超过 240 个字符");
    EXPECT_EQ(error_of(rename_book(*books, *jobs, profile, book_id('9'), "ཁ")), "书籍不存在");
    EXPECT_FALSE(fs::exists(books->book_folder(book_id('9'))));

    auto before = stored(id);
    // After trimming, this is the title the book already has. The rename is still saved, and
    // raises the version from 1 to 2.
    auto json = parse_answer(rename_book(*books, *jobs, profile, id, " ཀ "));
    EXPECT_EQ(json["title"], "ཀ");
    auto after = on_disk(id);
    EXPECT_EQ(after.version, 2u); // the same title still counts as a change
    EXPECT_EQ(after.title, "ཀ");
    EXPECT_EQ(after, stored(id));
    EXPECT_EQ(json["updatedAt"], after.updated_at);
    EXPECT_EQ(after.created_at, before.created_at);
}

TEST_F(BookLibraryTest, FailedRenameLeavesTheBookAsStored)
{
    auto id = create("old");
    // The book exists in memory, so the rename passes the lookup and fails only when saving. Title
    // and version must then be the old ones, with no half-applied change.
    break_folder(id);
    EXPECT_TRUE(error_of(rename_book(*books, *jobs, profile, id, "new")).starts_with("存储错误："));
    auto listed = parse_answer(list_books(*books, *jobs, profile, false));
    EXPECT_EQ(listed[0]["title"], "old");
    EXPECT_EQ(stored(id).version, 1u);
}

// A stored version 0 counts as 1 before it is raised, so the first rename gives 2. The second
// raises it normally to 3.
TEST_F(BookLibraryTest, VersionZeroBecomesTwoThenThree)
{
    auto record = make_book(book_id('a'));
    record.version = 0;
    add_book(record);
    ASSERT_TRUE(rename_book(*books, *jobs, profile, record.id, "a").ok());
    EXPECT_EQ(on_disk(record.id).version, 2u);
    ASSERT_TRUE(rename_book(*books, *jobs, profile, record.id, "b").ok());
    EXPECT_EQ(on_disk(record.id).version, 3u);
}

// Deleting removes the folder with everything in it, here a cover, and forgets the record. Later
// commands on the id must report a missing book and must not bring its folder back, which the
// second folder check confirms.
TEST_F(BookLibraryTest, DeleteBook)
{
    auto id = create();
    write_text(books->book_folder(id) / "cover.png", "png");
    auto job = make_job("job_a");
    add_job(job);
    ASSERT_TRUE(attach_jobs(*books, *jobs, profile, id, { "job_a" }).ok());

    EXPECT_EQ(delete_book(*books, id).value(), "null");
    EXPECT_FALSE(fs::exists(books->book_folder(id)));
    EXPECT_EQ(list_books(*books, *jobs, profile, true).value(), "[]");
    EXPECT_EQ(error_of(delete_book(*books, id)), "书籍不存在");
    EXPECT_EQ(error_of(get_book(*books, *jobs, profile, id)), "书籍不存在");
    EXPECT_EQ(error_of(rename_book(*books, *jobs, profile, id, "x")), "书籍不存在");
    EXPECT_EQ(error_of(archive_book(*books, *jobs, profile, id, true)), "书籍不存在");
    EXPECT_EQ(error_of(clear_book_cover(*books, *jobs, profile, id)), "书籍不存在");
    EXPECT_FALSE(fs::exists(books->book_folder(id)));

    // The job is free again.
    auto other = create();
    // Attaching the same job to another book succeeds only if the deleted book no longer holds it.
    EXPECT_TRUE(attach_jobs(*books, *jobs, profile, other, { "job_a" }).ok());
}

// A folder that has already disappeared does not stop the deletion: the command succeeds and the
// record leaves memory.
TEST_F(BookLibraryTest, DeleteBookWhoseFolderIsGone)
{
    auto id = create();
    fs::remove_all(books->book_folder(id));
    EXPECT_EQ(delete_book(*books, id).value(), "null");
    EXPECT_EQ(error_of(get_book(*books, *jobs, profile, id)), "书籍不存在");
}

} // namespace
} // namespace kelpa::testing
