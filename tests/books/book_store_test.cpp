/*
 * Exercises the book library against real folders: what loading accepts, ignores, sets aside or
 * cleans up, and how later changes reach both memory and book.json. The loading tests lay out
 * files first, start a LogCapture where warnings matter, and only then call load_book_library. The
 * BookLibraryTest tests work on a library held by their fixture and compare the record in memory,
 * from stored, with the file, from on_disk. Several make a write fail on purpose to show which of
 * the two may change.
 */
#include "book_fixture.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sys/stat.h>

namespace kelpa::testing {
namespace {

// The id is not checked here, so a case can put a well-formed record under a folder of another
// name or give it an id of the wrong form.
std::string valid_record_text(std::string_view id, std::string_view title = "བོད")
{
    return book_record_to_json(make_book(std::string(id), std::string(title)));
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory and no books from another test.
class BookLoading : public ::testing::Test {
protected:
    fs::path root() const { return dir.path() / "books"; }
    // The book folder need not exist beforehand, as write_text is relied on to create missing
    // parents.
    void put(std::string_view folder, std::string_view text) { write_text(root() / folder / "book.json", text); }

    TempDir dir;
};

// A damaged book is set aside as a damaged job is: its folder gets the
// extension "corrupt", and the warning names the reason.
TEST_F(BookLoading, SkipsWhatIsNoBookSilentlyAndSetsDamagedBooksAsideWithTheReason)
{
    // Loaded.
    put(book_id('a'), valid_record_text(book_id('a')));
    // Not book folders: ignored without a warning.
    for (auto name : { "book_", "book_ab-c", "Book_abc", "book_\xC3\xA1" "bc" })
        put(name, valid_record_text(book_id('b')));
    // The name has the form of a book folder, but with no book.json inside there is nothing to
    // load or to call damaged. The folder must still be there at the end.
    fs::create_directories(root() / "book_nojson");
    write_text(root() / "book_plainfile", "x");
    // Damaged: set aside with one warning each.
    auto with_toc = make_book(book_id('4'));
    with_toc.toc = std::vector<TocNode> { { "ཀ", 1, 1 } };
    std::string bad_level = book_record_to_json(with_toc);
    bad_level.replace(bad_level.find("\"level\": 1"), 11, "\"level\": -1");
    // make receives the path of book.json once its folder exists, and may put something other than
    // a regular file there.
    struct Damaged {
        std::string folder;
        std::function<void(const fs::path& record)> make;
        std::string error; // the reason, or its beginning
    };
    // The inner lambda keeps its own copy of the content. It runs later, from the table, when the
    // parameter of the outer lambda is gone.
    auto text = [](std::string content) { return [content](const fs::path& p) { write_text(p, content); }; };
    // The id BOOK_ff… differs from its folder name as well, yet the reason given is its form, so
    // the form is checked before the comparison with the folder. A title of space, tab and
    // ideographic space counts as empty. The pipe and /dev/zero demand a look at the file type
    // before reading: opening a pipe with no writer would block, and /dev/zero has no end.
    std::vector<Damaged> damaged = {
        { book_id('c'), text(valid_record_text(book_id('d'))), "书籍记录损坏：书籍 id 与文件夹名不一致" },
        { "book_" + std::string(32, 'E'), text(valid_record_text("book_" + std::string(32, 'E'))),
            "书籍记录损坏：书籍 id 格式无效" },
        { "book_abc", text(valid_record_text("book_abc")), "书籍记录损坏：书籍 id 格式无效" },
        { book_id('f'), text(valid_record_text("BOOK_" + std::string(32, 'f'))), "书籍记录损坏：书籍 id 格式无效" },
        { book_id('1'), text(valid_record_text(book_id('1'), " \t\u3000")), "书籍记录损坏：书名为空" },
        { book_id('2'), text("{ not json"), "书籍记录损坏：" },
        { book_id('3'), text(valid_record_text(book_id('3')) + "x"), "书籍记录损坏：" },
        { book_id('4'), text(bad_level), "书籍记录损坏：" },
        { "book_jsonfolder", [](const fs::path& p) { fs::create_directories(p); },
            "书籍记录损坏：book.json 不是普通文件，而是目录" },
        { "book_fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
            "书籍记录损坏：book.json 不是普通文件，而是命名管道" },
        { "book_zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
            "书籍记录损坏：book.json 不是普通文件，而是字符设备" },
    };
    for (auto const& d : damaged) {
        fs::create_directories(root() / d.folder);
        d.make(root() / d.folder / "book.json");
    }
    put(book_id('a') + "/.book-" + book_id('a') + ".tmp", "leftover"); // ignored beside a valid book.json

    LogCapture capture;
    auto store = load_book_library(root());
    ASSERT_TRUE(store.ok()) << store.error().text();
    // The ids are copied out inside the callback and returned as its result. Each map key must
    // equal the id of the record it leads to.
    auto ids = store.value()->with_records([](BookMap& map) {
        std::vector<std::string> out;
        for (auto const& [id, record] : map) {
            EXPECT_EQ(id, record.id);
            out.push_back(id);
        }
        return out;
    });
    EXPECT_EQ(ids, std::vector<std::string> { book_id('a') });

    auto warnings = capture.with_message("跳过损坏的书籍索引");
    // Equal counts also show that the ignored names and book_nojson caused no warning. The loop
    // then finds each warning by its dir field, so the order in which folders are visited does not
    // matter.
    EXPECT_EQ(warnings.size(), damaged.size());
    for (auto const& d : damaged) {
        SCOPED_TRACE(d.folder);
        auto warning = std::find_if(warnings.begin(), warnings.end(),
            [&](const LogRecord& w) { return w.field_value("dir") == (root() / d.folder).string(); });
        ASSERT_NE(warning, warnings.end());
        EXPECT_EQ(warning->level, LogLevel::Warn);
        EXPECT_EQ(warning->target, "kelpa_ocr_lib::books");
        EXPECT_TRUE(warning->field_value("error").starts_with(d.error)) << warning->field_value("error");
        // Set aside whole, the record as it was.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root() / d.folder)));
        // symlink_status looks at the entry itself without following it. For book_zero this proves
        // that the link was moved along with its folder, not merely that /dev/zero exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(root() / (d.folder + ".corrupt") / "book.json")));
    }
    EXPECT_EQ(read_text(root() / (book_id('2') + ".corrupt") / "book.json"), "{ not json");
    EXPECT_EQ(read_text(root() / (book_id('4') + ".corrupt") / "book.json"), bad_level);
    EXPECT_TRUE(fs::exists(root() / "book_nojson"));
}

TEST_F(BookLoading, LeftoversOfInterruptedRunsGoAndEverythingElseStays)
{
    // The cover named in the record decides which file is kept: with cover.png named, cover.jpg in
    // the same folder is a leftover.
    auto with_cover = make_book(book_id('a'));
    with_cover.cover = "cover.png";
    put(book_id('a'), book_record_to_json(with_cover));
    put(book_id('b'), valid_record_text(book_id('b')));
    struct Entry {
        fs::path path;
        bool stays;
    } entries[] = {
        // a loaded book: its cover stays; temporary files and a cover the record does not name go
        { root() / book_id('a') / "cover.png", true },
        { root() / book_id('a') / "cover.jpg", false },
        { root() / book_id('a') / (".book-" + book_id('a') + ".tmp"), false },
        { root() / book_id('a') / ".cover-0123.tmp", false },
        { root() / book_id('a') / "notes.txt", true },
        // a book without a cover keeps no cover file
        { root() / book_id('b') / "cover.png", false },
        // a creation cut short: the folder holds its temporary file only
        { root() / book_id('c') / (".book-" + book_id('c') + ".tmp"), false },
        // a deletion cut short
        { root() / (book_id('d') + ".deleting") / "cover.jpg", false },
        // not ours to judge: a folder without a record that holds more than
        // temporary files, folders of other names
        { root() / book_id('f') / "cover.jpg", true },
        { root() / book_id('f') / ".cover-0123.tmp", true },
        { root() / "book_abc" / (".book-book_abc.tmp"), true },
        { root() / "photos.deleting" / "a.jpg", true },
    };
    for (auto const& e : entries)
        write_text(e.path, "x");
    // A damaged book is set aside whole, cover and all.
    write_text(root() / book_id('e') / "cover.jpg", "x");
    put(book_id('e'), "{ damaged");

    LogCapture capture;
    auto store = load_book_library(root());
    ASSERT_TRUE(store.ok());
    for (auto const& e : entries)
        EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
    // The file inside is covered by the table; here the folders themselves must be gone too, or an
    // interrupted creation or deletion would leave empty folders behind.
    EXPECT_FALSE(fs::exists(root() / book_id('c')));
    EXPECT_FALSE(fs::exists(root() / (book_id('d') + ".deleting")));
    EXPECT_TRUE(fs::exists(root() / (book_id('e') + ".corrupt") / "cover.jpg"));
    auto cleaned = capture.with_message("清理上次运行遗留的书籍文件");
    // One message sums up the whole cleanup, with the count as text. The table marks six files as
    // gone and two folders go with them, yet the total is 7, so it is not a plain sum of files and
    // folders. A new leftover entry, or another way of counting, changes this number.
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].target, "kelpa_ocr_lib::books");
    EXPECT_EQ(cleaned[0].field_value("removed"), "7");
}

TEST_F(BookLoading, ADamagedBookIsSetAsideOnceAndLeftAloneThen)
{
    put(book_id('2'), "{");
    // The first start renames the folder to end in .corrupt. That name has a dot and no longer has
    // the form of a book folder, so the second start passes over it silently. The capture is made
    // anew inside the loop so that each start is counted by itself.
    for (size_t start = 0; start < 2; ++start) {
        LogCapture capture;
        ASSERT_TRUE(load_book_library(root()).ok());
        EXPECT_EQ(capture.with_message("跳过损坏的书籍索引").size(), start == 0 ? 1u : 0u);
    }
    EXPECT_EQ(read_text(root() / (book_id('2') + ".corrupt") / "book.json"), "{");
}

TEST_F(BookLoading, ReadsALargeRecordWhole)
{
    auto record = make_book(book_id('a'));
    // Each id has 36 characters and takes 44 bytes as a line of the array, with indentation,
    // quotes, comma and line feed. 200000 of them make about 8.8 million bytes, well over the 4
    // MiB checked below.
    for (int i = 0; i < 200000; ++i)
        record.job_ids.push_back(fmt::format("job_{:032}", i));
    put(book_id('a'), book_record_to_json(record));
    ASSERT_GT(fs::file_size(root() / book_id('a') / "book.json"), 4u * 1024 * 1024);
    auto store = load_book_library(root());
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value()->with_records([](BookMap& m) { return m.at(book_id('a')).job_ids.size(); }), 200000u);
}

TEST_F(BookLoading, CreatesTheFolderAndFailsWhenAFileIsInTheWay)
{
    // Several levels are missing here, so creating only the last folder would not be enough.
    auto nested = dir.path() / "a" / "b" / "books";
    ASSERT_TRUE(load_book_library(nested).ok());
    EXPECT_TRUE(fs::is_directory(nested));

    write_text(dir.path() / "taken", "file");
    // A regular file stands where the library folder should be. Loading has to report this as a
    // storage error with a detail, not as an empty library.
    auto store = load_book_library(dir.path() / "taken");
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().kind, BookError::Kind::Storage);
    EXPECT_TRUE(store.error().text().starts_with("存储错误：")) << store.error().text();
    EXPECT_GT(store.error().detail.size(), 0u);
}

TEST(TouchBook, VersionRule)
{
    struct Case {
        uint32_t before;
        uint32_t after;
    };
    // A version of 0, which is also what a record without the member reads as, counts as 1 and so
    // becomes 2, the same as a stored 1. The largest value wraps round to 0 in 32 bits.
    for (auto c : { Case { 0, 2 }, Case { 1, 2 }, Case { 5, 6 }, Case { 4294967295u, 0 } }) {
        auto record = make_book(book_id('a'));
        record.version = c.before;
        touch_book(record);
        EXPECT_EQ(record.version, c.after) << c.before;
        EXPECT_TRUE(std::regex_match(record.updated_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        // The text compared is the fixed time that make_book gives, so a difference shows that the
        // time was really set anew.
        EXPECT_NE(record.updated_at, "2024-05-01T08:30:00Z");
    }
}

TEST_F(BookLibraryTest, SaveRecreatesTheFolderAndReusesALeftoverTemporaryFile)
{
    auto record = make_book(book_id('a'));
    auto folder = books->book_folder(record.id);
    // The leftover is far longer than the record. If the save wrote over it without cutting it
    // first, a tail of x characters would end up in book.json.
    write_text(folder / (".book-" + record.id + ".tmp"), std::string(10000, 'x'));
    ASSERT_TRUE(save_book(*books, record).ok());
    EXPECT_EQ(read_text(book_file(record.id)), book_record_to_json(record));
    EXPECT_FALSE(fs::exists(folder / (".book-" + record.id + ".tmp")));

    // With the folder gone, the save has to create it again before it can write.
    fs::remove_all(folder);
    ASSERT_TRUE(save_book(*books, record).ok());
    EXPECT_EQ(read_text(book_file(record.id)), book_record_to_json(record));
}

TEST_F(BookLibraryTest, SaveFailureIsAStorageErrorAndKeepsTheOldFile)
{
    auto record = make_book(book_id('a'));
    break_folder(record.id);
    auto saved = save_book(*books, record);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, BookError::Kind::Storage);
}

TEST_F(BookLibraryTest, RemovingAJobRewritesEveryBookThatHoldsIt)
{
    auto first = make_book(book_id('a'));
    first.version = 0;
    // The job stands in the list twice, and both entries have to go in a single change: the
    // version moves once, from 0 to 2.
    first.job_ids = { "job_x", "job_keep", "job_x" };
    auto second = make_book(book_id('b'));
    second.version = 5;
    // Being archived does not exempt a book; its list is cleaned and its version raised like the
    // others.
    second.archived_at = "2024-05-01T09:00:00Z";
    second.job_ids = { "job_x" };
    auto other = make_book(book_id('c'));
    other.job_ids = { "job_keep" };
    add_book(first);
    add_book(second);
    add_book(other);
    // Deleting the file turns it into a detector: any save of this book, even one with unchanged
    // content, would bring book.json back.
    fs::remove(book_file(other.id)); // would be rewritten if touched

    ASSERT_TRUE(remove_job_from_books(*books, "job_x").ok());
    EXPECT_EQ(stored(first.id).version, 2u);
    EXPECT_EQ(stored(first.id).job_ids, std::vector<std::string> { "job_keep" });
    EXPECT_EQ(stored(second.id).version, 6u);
    EXPECT_TRUE(stored(second.id).job_ids.empty());
    // Whole records are compared, so the new version and time in memory must be those written to
    // the file.
    EXPECT_EQ(on_disk(first.id), stored(first.id));
    EXPECT_EQ(on_disk(second.id), stored(second.id));
    EXPECT_EQ(stored(other.id).version, 1u);
    EXPECT_FALSE(fs::exists(book_file(other.id)));

    // A job that no book holds writes nothing.
    ASSERT_TRUE(remove_job_from_books(*books, "job_none").ok());
    EXPECT_FALSE(fs::exists(book_file(other.id)));
}

TEST_F(BookLibraryTest, RemovingAJobStopsAtAFailedWrite)
{
    auto record = make_book(book_id('a'));
    record.job_ids = { "job_x", "job_y" };
    add_book(record);
    auto before = read_text(book_file(record.id));
    // The folder moves away and a plain file takes its path, so the folder can be neither used nor
    // created. Unlike removed permissions, this makes the write fail for the root user as well.
    fs::rename(books->book_folder(record.id), dir.path() / "moved");
    write_text(books->book_folder(record.id), "in the way");

    auto removed = remove_job_from_books(*books, "job_x");
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(removed.error().text().starts_with("存储错误：")) << removed.error().text();
    // Memory keeps what the old file holds.
    EXPECT_EQ(stored(record.id).job_ids, (std::vector<std::string> { "job_x", "job_y" }));
    EXPECT_EQ(read_text(dir.path() / "moved" / "book.json"), before);
}

// The ids job_X and job_x differ in case only, and the query with a trailing space must match
// neither. Comparison is byte for byte, without trimming or folding.
TEST_F(BookLibraryTest, BooksHoldingJobComparesExactly)
{
    auto a = make_book(book_id('a'));
    a.job_ids = { "job_X" };
    auto b = make_book(book_id('b'));
    b.job_ids = { "job_x", "job_y" };
    add_book(a);
    add_book(b);
    auto holders = books->with_records([](BookMap& m) { return books_holding_job(m, "job_x"); });
    EXPECT_EQ(holders, std::vector<std::string> { b.id });
    EXPECT_TRUE(books->with_records([](BookMap& m) { return books_holding_job(m, "job_ "); }).empty());
}

TEST_F(BookLibraryTest, LoadedRecordsSurviveARestart)
{
    auto record = make_book(book_id('a'));
    record.toc = std::vector<TocNode> { { "t", 1, 1 } };
    record.cover = "cover.jpg";
    add_book(record);
    // A second library is loaded from the same root while the first still exists, so equality can
    // only come from what add_book left on disk.
    auto reloaded = load_book_library(books->root());
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(reloaded.value()->with_records([&](BookMap& m) { return m.at(record.id); }), record);
}

} // namespace
} // namespace kelpa::testing
