/*
 * Pins the stored text of a book record and what the reader makes of such text, then covers
 * copying, id checks and error messages. The writer tests compare exact JSON, so member order,
 * indentation and the absence of a final newline are part of the format. The reader tests run
 * tables of texts through book_record_from_json, mostly built by with_members, which supplies the
 * required members and lets a case append or replace one. Accepted forms are judged by the record
 * they give, refused forms only by the failed result.
 */
#include "book_fixture.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

TEST(BookRecordText, MinimalRecordHasSevenMembersAndNoFinalNewline)
{
    auto record = make_book(book_id('a'), "Title");
    // A version of 0 is written out like any other number, whereas an unset optional member such
    // as author or toc leaves no key at all.
    record.version = 0;
    EXPECT_EQ(book_record_to_json(record),
        "{\n"
        "  \"id\": \"book_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
        "  \"title\": \"Title\",\n"
        "  \"mode\": \"tibetan\",\n"
        "  \"createdAt\": \"2024-05-01T08:30:00Z\",\n"
        "  \"updatedAt\": \"2024-05-01T08:30:00Z\",\n"
        "  \"jobIds\": [],\n"
        "  \"version\": 0\n"
        "}");
}

TEST(BookRecordText, FullRecordLayout)
{
    auto record = make_book(book_id('b'), "T", OcrMode::Books);
    record.job_ids = { "job_1", "job_2" };
    record.version = 7;
    record.archived_at = "2024-05-02T00:00:00Z";
    record.author = "a";
    record.publisher = "p";
    record.published_at = "1950";
    record.language = "bo";
    record.cover = "cover.png";
    // The double braces build a list of one node, in the order title, level, page number: "ch", 1,
    // 3.
    record.toc = std::vector<TocNode> { { "ch", 1, 3 } };
    EXPECT_EQ(book_record_to_json(record),
        "{\n"
        "  \"id\": \"book_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
        "  \"title\": \"T\",\n"
        "  \"mode\": \"books\",\n"
        "  \"createdAt\": \"2024-05-01T08:30:00Z\",\n"
        "  \"updatedAt\": \"2024-05-01T08:30:00Z\",\n"
        "  \"jobIds\": [\n"
        "    \"job_1\",\n"
        "    \"job_2\"\n"
        "  ],\n"
        "  \"version\": 7,\n"
        "  \"archivedAt\": \"2024-05-02T00:00:00Z\",\n"
        "  \"author\": \"a\",\n"
        "  \"publisher\": \"p\",\n"
        "  \"publishedAt\": \"1950\",\n"
        "  \"language\": \"bo\",\n"
        "  \"cover\": \"cover.png\",\n"
        "  \"toc\": [\n"
        "    {\n"
        "      \"title\": \"ch\",\n"
        "      \"level\": 1,\n"
        "      \"pageNumber\": 3\n"
        "    }\n"
        "  ]\n"
        "}");
    // The exact text above fixes the layout. Reading it back and comparing whole records shows
    // that the reader takes up every member set here.
    auto back = book_record_from_json(book_record_to_json(record));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), record);
}

TEST(BookRecordText, EscapesAndTibetanRoundTrip)
{
    // The title mixes a quote, a backslash, a line feed, Tibetan letters, the control byte 1 and a
    // slash.
    auto record = make_book(book_id('c'), "a\"b\\c\nd བོད\x01/");
    auto text = book_record_to_json(record);
    EXPECT_NE(text.find(R"("title": "a\"b\\c\nd བོད\u0001/")"), std::string::npos) << text;
    auto back = book_record_from_json(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->title, record.title);
}

TEST(BookRecordText, EmptyTocStaysEditedAndNullTocIsAutomatic)
{
    auto record = make_book(book_id('d'));
    // An empty list and an unset toc are different states. The empty list must be written as []
    // and come back as a set value, or the edit that emptied the table of contents would be lost
    // on the next load.
    record.toc = std::vector<TocNode> {};
    auto text = book_record_to_json(record);
    EXPECT_NE(text.find("\"toc\": []"), std::string::npos);
    auto back = book_record_from_json(text);
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(back->toc.has_value());
    EXPECT_TRUE(back->toc->empty());
}

// Both arguments are pasted in as raw JSON. So extra has to begin with its own comma, as in ,
// "version": 2, and mode has to bring its own quotes, which also lets a case pass an object
// instead of a string. The doubled braces in the format are literal braces.
std::string with_members(std::string_view extra, std::string_view mode = "\"tibetan\"")
{
    return fmt::format(R"({{"id": "book_x", "title": "t", "mode": {}, "createdAt": "c", "updatedAt": "u", "jobIds": ["j"]{}}})",
        mode, extra);
}

TEST(BookRecordRead, AcceptedForms)
{
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const BookRecord&)> check;
    };
    // 4294967295 is the largest value of 32 bits; one more is refused in the next test. A cover is
    // kept for the exact names cover.jpg and cover.png. A path, another case or another name reads
    // as no cover, and the rest of the record still loads.
    std::vector<Case> cases = {
        { "missing version reads 0", with_members(""), [](auto& r) { EXPECT_EQ(r.version, 0u); } },
        { "largest version", with_members(R"(, "version": 4294967295)"), [](auto& r) { EXPECT_EQ(r.version, 4294967295u); } },
        { "paddle reads as books", with_members("", "\"paddle\""), [](auto& r) { EXPECT_EQ(r.mode, OcrMode::Books); } },
        { "mode as tagged object", with_members("", R"({"books": null})"), [](auto& r) { EXPECT_EQ(r.mode, OcrMode::Books); } },
        { "null author is absent", with_members(R"(, "author": null)"), [](auto& r) { EXPECT_FALSE(r.author); } },
        { "empty string accepted", with_members(R"(, "author": "")"), [](auto& r) { EXPECT_EQ(r.author, ""); } },
        { "unknown key skipped", with_members(R"(, "note": {"a": [1, 2]})"), [](auto& r) { EXPECT_EQ(r.job_ids.size(), 1u); } },
        { "null toc is automatic", with_members(R"(, "toc": null)"), [](auto& r) { EXPECT_FALSE(r.toc); } },
        { "empty toc is edited", with_members(R"(, "toc": [])"), [](auto& r) { EXPECT_TRUE(r.toc && r.toc->empty()); } },
        { "toc level 0 and page 0 read as stored",
            with_members(R"(, "toc": [{"title": " x ", "level": 0, "pageNumber": 0, "extra": true}])"),
            [](auto& r) { EXPECT_EQ(r.toc, (std::vector<TocNode> { { " x ", 0, 0 } })); } },
        { "white space after the object", with_members("") + " \n\t\r ", [](auto&) {} },
        { "cover.jpg kept", with_members(R"(, "cover": "cover.jpg")"), [](auto& r) { EXPECT_EQ(r.cover, "cover.jpg"); } },
        { "cover.png kept", with_members(R"(, "cover": "cover.png")"), [](auto& r) { EXPECT_EQ(r.cover, "cover.png"); } },
        { "cover path is no cover", with_members(R"(, "cover": "../../book_y/cover.png")"), [](auto& r) { EXPECT_FALSE(r.cover); } },
        { "cover of another case is no cover", with_members(R"(, "cover": "Cover.PNG")"), [](auto& r) { EXPECT_FALSE(r.cover); } },
        { "cover of another name is no cover", with_members(R"(, "cover": "book.json")"), [](auto& r) { EXPECT_FALSE(r.cover); } },
    };
    for (auto const& c : cases) {
        // The trace adds the case name to each failure message, since the table loop shares the
        // same assertion lines.
        SCOPED_TRACE(c.name);
        auto record = book_record_from_json(c.text);
        ASSERT_TRUE(record.ok()) << record.error();
        c.check(record.value());
    }
}

TEST(BookRecordRead, RefusedForms)
{
    struct Case {
        const char* name;
        std::string text;
    };
    // A repeated key is refused both at the top level and inside a toc entry, although unknown
    // keys are skipped. Version has to be written as a whole number, so 2.0 fails as 2.5 does. The
    // job id case swaps the five characters ["j"] for [1]; the position comes from a second, equal
    // text.
    std::vector<Case> cases = {
        { "title twice", R"({"id": "b", "title": "t", "title": "u", "mode": "tibetan", "createdAt": "c", "updatedAt": "u", "jobIds": []})" },
        { "no jobIds", R"({"id": "b", "title": "t", "mode": "tibetan", "createdAt": "c", "updatedAt": "u"})" },
        { "no id", R"({"title": "t", "mode": "tibetan", "createdAt": "c", "updatedAt": "u", "jobIds": []})" },
        { "version -1", with_members(R"(, "version": -1)") },
        { "version 2.5", with_members(R"(, "version": 2.5)") },
        { "version 2.0", with_members(R"(, "version": 2.0)") },
        { "version null", with_members(R"(, "version": null)") },
        { "version beyond 32 bits", with_members(R"(, "version": 4294967296)") },
        { "text after the object", with_members("") + " x" },
        { "second object", with_members("") + "{}" },
        { "mode Books", with_members("", "\"Books\"") },
        { "mode missing", R"({"id": "b", "title": "t", "createdAt": "c", "updatedAt": "u", "jobIds": []})" },
        { "job id not a string", with_members("").replace(with_members("").find("[\"j\"]"), 5, "[1]") },
        { "author a number", with_members(R"(, "author": 5)") },
        { "toc an object", with_members(R"(, "toc": {})") },
        { "toc entry without pageNumber", with_members(R"(, "toc": [{"title": "x", "level": 1}])") },
        { "toc entry key twice", with_members(R"(, "toc": [{"title": "x", "level": 1, "level": 2, "pageNumber": 1}])") },
        { "toc level negative", with_members(R"(, "toc": [{"title": "x", "level": -1, "pageNumber": 1}])") },
        { "byte-order mark", "\xEF\xBB\xBF" + with_members("") },
        { "array", "[]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(book_record_from_json(c.text).ok());
    }
}

TEST(BookRecordRead, PaddleAndUnknownKeysAreRewrittenOnSave)
{
    // Reading normalizes, so loading and saving does not give back the same bytes: paddle becomes
    // books, the unknown note is dropped, and an author of null loses its key.
    auto record = book_record_from_json(with_members(R"(, "note": 1, "author": null)", "\"paddle\""));
    ASSERT_TRUE(record.ok());
    auto text = book_record_to_json(record.value());
    EXPECT_NE(text.find("\"mode\": \"books\""), std::string::npos);
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(text.find("author"), std::string::npos);
}

TEST(BookRecord, CloneIsIndependent)
{
    auto record = make_book(book_id('e'));
    record.toc = std::vector<TocNode> { { "a", 1, 1 } };
    auto copy = clone_book_record(record);
    EXPECT_EQ(copy, record);
    // Both changes go into nested lists. If the copy shared either list with the original, the two
    // checks below would see the change.
    copy.toc->front().title = "b";
    copy.job_ids.push_back("job");
    EXPECT_EQ(record.toc->front().title, "a");
    EXPECT_TRUE(record.job_ids.empty());
}

TEST(BookRecord, TocValueKeysSorted)
{
    // This value has its keys in alphabetical order, level, pageNumber, title, whereas the record
    // text writes title first. The two texts of one entry therefore differ and cannot be compared
    // as strings.
    auto value = toc_list_value({ { "ཀ", 2, 5 } });
    EXPECT_EQ(dump_compact(value), R"([{"level":2,"pageNumber":5,"title":"ཀ"}])");
    EXPECT_EQ(dump_compact(toc_list_value({})), "[]");
}

TEST(BookIds, FolderNameForm)
{
    for (auto name : { "book_a", "book_ABC123", "book_abc" })
        EXPECT_TRUE(is_book_id(name)) << name;
    // The literal is split after \xA1 because a hex escape takes every hex digit that follows, and
    // b and c would be read as part of it. The two bytes before form a letter outside ASCII, which
    // is refused like the hyphen and the slash.
    for (auto name : { "book_", "book_ab-c", "Book_abc", "book_\xC3\xA1" "bc", "book", "", "book_a/b" })
        EXPECT_FALSE(is_book_id(name)) << name;
    auto id = new_book_id();
    // There are two levels of check. book_abc passes as a folder name but not as a record id, and
    // a newly made id has to pass the stricter one.
    EXPECT_TRUE(is_book_record_id(id)) << id;
    EXPECT_NE(id, new_book_id());
    EXPECT_FALSE(is_book_record_id("book_abc"));
}

TEST(BookError, Texts)
{
    // A storage error puts a fixed prefix before its detail, while an invalid error shows the
    // detail alone.
    EXPECT_EQ(BookError::not_found().text(), "书籍不存在");
    EXPECT_EQ(BookError::invalid("书名不能为空且不能超过 240 个字符").text(), "书名不能为空且不能超过 240 个字符");
    EXPECT_EQ(BookError::storage("Disk full").text(), "存储错误：Disk full");
}

} // namespace
} // namespace kelpa::testing
