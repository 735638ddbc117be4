/*
 * Drives the commands that change a book's catalogue fields, archive stamp and table of contents,
 * and the readers that turn their JSON arguments into values. A command checks its arguments,
 * looks up the book, saves the record and answers with JSON, or else with an error sentence. The
 * tests hold that answer against the record read back through stored() and on_disk(). A new book
 * has version 1 and an accepted change adds one, even if it alters nothing, so the expected
 * versions count the calls made before them.
 */
#include "book_fixture.h"

#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// The default letter takes three bytes in UTF-8, so 120 of them are 360 bytes: a limit that
// counted bytes would refuse what these tests expect to pass.
std::string letters(size_t count, std::string_view letter = "ཀ")
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += letter;
    return out;
}

// A field left out stays empty, and update_book_catalog erases it: the arguments describe the
// whole catalogue entry and are no patch.
BookCatalogArgs catalog(std::string id, std::optional<std::string> author = {}, std::optional<std::string> publisher = {},
    std::optional<std::string> published_at = {}, std::optional<std::string> language = {})
{
    return { std::move(id), std::move(author), std::move(publisher), std::move(published_at), std::move(language) };
}

TEST_F(BookLibraryTest, CatalogChecksInOrderBeforeTheLookup)
{
    auto id = create();
    // Kept as raw text, so that even a rewrite with the same values but another layout or stamp
    // would be noticed at the end.
    auto before = read_text(book_file(id));
    // The language is matched exactly as sent: " bo" is not trimmed, and an empty string is an
    // error, whereas leaving the language out is allowed.
    struct Case {
        const char* name;
        BookCatalogArgs args;
        const char* error;
    };
    // Cases with two faults pin the order of the checks: author, publisher, publishedAt, language,
    // and the lookup of the book last. That is why an overlong publisher for an unknown book is
    // reported as a publisher error.
    std::vector<Case> cases = {
        { "author 121", catalog(id, letters(121)), "作者不能超过 120 个字符" },
        { "author before language", catalog(id, letters(121), {}, {}, "BO"), "作者不能超过 120 个字符" },
        { "publisher 121 for no book", catalog(book_id('9'), "a", letters(121, "x")), "出版社不能超过 120 个字符" },
        { "publishedAt 41", catalog(id, {}, {}, letters(41, "1")), "出版信息不能超过 40 个字符" },
        { "publishedAt before language", catalog(id, {}, {}, letters(41, "1"), "xx"), "出版信息不能超过 40 个字符" },
        { "language BO", catalog(id, {}, {}, {}, "BO"), "文种只能是 bo / zh / en / und" },
        { "language with a space", catalog(id, {}, {}, {}, " bo"), "文种只能是 bo / zh / en / und" },
        { "language empty", catalog(id, {}, {}, {}, ""), "文种只能是 bo / zh / en / und" },
        { "no book", catalog(book_id('9'), "a"), "书籍不存在" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(update_book_catalog(*books, *jobs, profile, c.args)), c.error);
    }
    EXPECT_EQ(read_text(book_file(id)), before);
    EXPECT_EQ(stored(id).version, 1u);
}

TEST_F(BookLibraryTest, CatalogStoresTrimmedValuesAndErasesOmittedOnes)
{
    auto id = create();
    // The author arrives with 122 characters and passes, because it is trimmed before it is
    // counted. Titles in a table of contents are counted the other way round.
    auto json = parse_answer(update_book_catalog(*books, *jobs, profile,
        catalog(id, " " + letters(120) + "\u3000", "Pub", letters(40, "1"), "und")));
    EXPECT_EQ(json["author"], letters(120));
    EXPECT_EQ(json["publisher"], "Pub");
    EXPECT_EQ(json["publishedAt"], letters(40, "1"));
    EXPECT_EQ(json["language"], "und");
    EXPECT_EQ(on_disk(id).author, letters(120));
    EXPECT_EQ(on_disk(id).version, 2u);

    // A blank author clears it; omitted fields are erased.
    json = parse_answer(update_book_catalog(*books, *jobs, profile, catalog(id, "   ", {}, {}, "bo")));
    EXPECT_FALSE(json.contains("author"));
    EXPECT_FALSE(json.contains("publisher"));
    EXPECT_FALSE(json.contains("publishedAt"));
    EXPECT_EQ(json["language"], "bo");

    // An id alone is a valid request and clears all four fields.
    ASSERT_TRUE(update_book_catalog(*books, *jobs, profile, catalog(id)).ok());
    auto record = on_disk(id);
    EXPECT_FALSE(record.author || record.publisher || record.published_at || record.language);
    // Creation plus three accepted updates.
    EXPECT_EQ(record.version, 4u);
    // An erased field leaves no key in the file, not even one with null.
    EXPECT_EQ(read_text(book_file(id)).find("language"), std::string::npos);
}

TEST(BookCatalogArgs, Reader)
{
    // A null counts as left out, and an unknown key is ignored rather than refused.
    auto args = read_book_catalog_args(Json::parse(R"({"id":"b","author":"a","publisher":null,"language":"bo","other":1})"));
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(args->id, "b");
    EXPECT_EQ(args->author, "a");
    EXPECT_FALSE(args->publisher);
    EXPECT_FALSE(args->published_at);
    EXPECT_EQ(args->language, "bo");

    struct Case {
        const char* json;
        const char* key; // named in the error
    };
    // A wrong type is never converted, and the error has to name the key at fault. Only the id is
    // required.
    for (auto c : { Case { R"({"author":"a"})", "id" }, Case { R"({"id":5})", "id" }, Case { R"({"id":"b","author":5})", "author" },
             Case { R"({"id":"b","publisher":true})", "publisher" }, Case { R"({"id":"b","publishedAt":[]})", "publishedAt" },
             Case { R"({"id":"b","language":{}})", "language" } }) {
        auto refused = read_book_catalog_args(Json::parse(c.json));
        ASSERT_FALSE(refused.ok()) << c.json;
        EXPECT_NE(refused.error().find(c.key), std::string::npos) << refused.error();
    }
    EXPECT_FALSE(read_book_catalog_args(Json::parse("[]")).ok());
}

TEST_F(BookLibraryTest, ArchiveBook)
{
    auto id = create();
    auto first = parse_answer(archive_book(*books, *jobs, profile, id, true));
    ASSERT_TRUE(first.contains("archivedAt"));
    EXPECT_EQ(on_disk(id).archived_at, first["archivedAt"].get<std::string>());
    EXPECT_EQ(on_disk(id).version, 2u);

    // Archiving again renews the stamp and counts as a change.
    auto record = stored(id);
    // Stamps have whole seconds, so two calls in the same second could give equal ones and hide a
    // missing renewal. An old date makes the difference certain.
    record.archived_at = "2000-01-01T00:00:00Z";
    // This goes past the commands, so the version stays at 2 and the next call makes it 3.
    books->with_records([&](BookMap& m) { m[id] = record; });
    auto again = parse_answer(archive_book(*books, *jobs, profile, id, true));
    EXPECT_NE(again["archivedAt"], "2000-01-01T00:00:00Z");
    EXPECT_EQ(on_disk(id).version, 3u);

    // An archived book still takes catalogue changes and keeps its stamp.
    auto catalogued = parse_answer(update_book_catalog(*books, *jobs, profile, catalog(id, "a")));
    EXPECT_EQ(catalogued["archivedAt"], again["archivedAt"]);

    auto restored = parse_answer(archive_book(*books, *jobs, profile, id, false));
    EXPECT_FALSE(restored.contains("archivedAt"));
    ASSERT_TRUE(archive_book(*books, *jobs, profile, id, false).ok()); // not archived: still a change
    // Creation, two archivings, one catalogue change and two restores: 1 + 5 = 6.
    EXPECT_EQ(on_disk(id).version, 6u);
    EXPECT_FALSE(on_disk(id).archived_at);
    EXPECT_EQ(error_of(archive_book(*books, *jobs, profile, book_id('9'), true)), "书籍不存在");
}

// Levels run from 1 to 6 and start over, while pages count up: index 6 gives level 1 and page 7.
// The result is accepted up to 200 entries.
std::vector<TocNode> valid_toc(size_t count)
{
    std::vector<TocNode> toc;
    for (size_t i = 0; i < count; ++i)
        toc.push_back({ "ཀ" + std::to_string(i), static_cast<uint32_t>(i % 6 + 1), static_cast<uint32_t>(i + 1) });
    return toc;
}

TEST_F(BookLibraryTest, TocChecks)
{
    auto id = create();
    // Takes the list by value and returns the altered copy, so calls can be nested to spoil two
    // entries of one list.
    auto with = [](std::vector<TocNode> toc, size_t at, TocNode node) {
        toc[at] = std::move(node);
        return toc;
    };
    auto too_many = valid_toc(201);
    too_many[0] = { " ", 0, 0 }; // the count is checked before any entry
    struct Case {
        const char* name;
        std::vector<TocNode> toc;
        const char* error;
    };
    // After the count, entries are checked one by one and the first bad one decides: a wrong level
    // in the third wins over a blank title in the fifth. Within an entry the title comes before
    // level and page. Titles are counted before trimming, so a space and 240 letters make 241 and
    // are refused.
    std::vector<Case> cases = {
        { "201 entries", too_many, "目录不能超过 200 条" },
        { "241 letters", { { letters(241), 1, 1 } }, "目录标题不能为空且不能超过 240 字" },
        { "240 letters after a space", { { " " + letters(240), 1, 1 } }, "目录标题不能为空且不能超过 240 字" },
        { "blank title", { { " \u3000", 1, 1 } }, "目录标题不能为空且不能超过 240 字" },
        { "blank title before level 9", { { "", 9, 1 } }, "目录标题不能为空且不能超过 240 字" },
        { "level 7", { { "a", 7, 1 } }, "目录层级或页码无效" },
        { "level 0", { { "a", 0, 1 } }, "目录层级或页码无效" },
        { "page 0", { { "a", 1, 0 } }, "目录层级或页码无效" },
        { "third bad level, fifth blank", with(with(valid_toc(6), 2, { "a", 8, 1 }), 4, { " ", 1, 1 }), "目录层级或页码无效" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(save_book_toc(*books, *jobs, profile, id, c.toc)), c.error);
        // An invalid list for no book answers the list's own message.
        EXPECT_EQ(error_of(save_book_toc(*books, *jobs, profile, book_id('9'), c.toc)), c.error);
    }
    // The refused lists above have not counted as changes.
    EXPECT_EQ(stored(id).version, 1u);
    EXPECT_EQ(error_of(save_book_toc(*books, *jobs, profile, book_id('9'), valid_toc(1))), "书籍不存在");
}

TEST_F(BookLibraryTest, TocIsStoredTrimmedAndNullReturnsToAutomatic)
{
    auto id = create();
    auto json = parse_answer(save_book_toc(*books, *jobs, profile, id, valid_toc(200)));
    EXPECT_EQ(json["toc"].size(), 200u);
    EXPECT_EQ(on_disk(id).toc->size(), 200u);

    // The first title is exactly at the limit as sent, 1 + 238 + 1 = 240, and is stored with 238.
    // Page 5000 is kept as it is.
    std::vector<TocNode> sent = { { " " + letters(238) + " ", 6, 5000 }, { letters(240), 1, 1 }, { "b", 3, 2 } };
    json = parse_answer(save_book_toc(*books, *jobs, profile, id, sent));
    EXPECT_EQ(json["toc"][0], Json::parse(R"({"title":")" + letters(238) + R"(","level":6,"pageNumber":5000})"));
    EXPECT_EQ(on_disk(id).toc, (std::vector<TocNode> { { letters(238), 6, 5000 }, sent[1], sent[2] }));

    json = parse_answer(save_book_toc(*books, *jobs, profile, id, std::vector<TocNode> {}));
    EXPECT_EQ(json["toc"], Json::array());
    // An empty list is a choice of its own and is stored as one; only null, below, removes the
    // field.
    EXPECT_TRUE(on_disk(id).toc && on_disk(id).toc->empty());

    json = parse_answer(save_book_toc(*books, *jobs, profile, id, std::nullopt));
    EXPECT_FALSE(json.contains("toc"));
    EXPECT_FALSE(on_disk(id).toc);
    // Creation plus four saves.
    EXPECT_EQ(on_disk(id).version, 5u);
}

// The reader judges shape and type only. Whether a title, level or page makes sense is left to
// save_book_toc.
TEST(TocArgument, Reader)
{
    auto none = read_toc_argument(Json(nullptr));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value());
    auto empty = read_toc_argument(Json::array());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value() && empty.value()->empty());
    // Level 0 and the untrimmed title pass here for that reason. 4294967295 is the largest
    // uint32_t; one more is refused below instead of wrapping to 0.
    auto list = read_toc_argument(Json::parse(R"([{"title":" a ","level":0,"pageNumber":4294967295,"x":1}])"));
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(*list.value(), (std::vector<TocNode> { { " a ", 0, 4294967295u } }));

    // 1.0 is refused although its value is whole, because JSON stores it as a floating-point
    // number.
    for (auto text : { R"({})", R"("x")", R"([{"title":"a","level":1}])", R"([{"title":1,"level":1,"pageNumber":1}])",
             R"([{"title":"a","level":-1,"pageNumber":1}])", R"([{"title":"a","level":1.0,"pageNumber":1}])",
             R"([{"title":"a","level":1,"pageNumber":4294967296}])", R"([[ "a", 1, 1 ]])" }) {
        EXPECT_FALSE(read_toc_argument(Json::parse(text)).ok()) << text;
    }
}

} // namespace
} // namespace kelpa::testing
