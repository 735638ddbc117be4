/*
 * Follows a book's cover from a picture file into the book's folder and back out as a data URL.
 * Setting a cover copies the picture under a fixed name, cover.jpg or cover.png, chosen by the
 * source's extension, and notes that name in the record. Handing it out reads the file the record
 * names, so record and folder have to agree; the tests therefore check both after each kind of
 * change. The picture's bytes are never examined.
 */
#include "book_fixture.h"

#include "base/base64.h"

#include <gtest/gtest.h>

namespace kelpa::testing {
namespace {

// Each test starts with a new book at version 1 and without a cover.
class Covers : public BookLibraryTest {
protected:
    Covers() { book = create(); }

    // Writes a picture to a folder outside the book's own, so that the listing of the book's
    // folder shows only what the commands put there. The same default bytes serve for any
    // extension.
    fs::path source(std::string_view name, std::string_view bytes = "\xFF\xD8\xFF\xE0jpeg")
    {
        auto path = dir.path() / "pictures" / name;
        write_text(path, bytes);
        return path;
    }
    fs::path folder() const { return books->book_folder(book); }
    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(folder()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // For steps that must succeed; refusals are tested by calling the command directly.
    std::string set(const fs::path& path) { return set_book_cover(*books, *jobs, profile, book, path.string()).value(); }

    std::string book;
};

TEST_F(Covers, CoverNameByExtension)
{
    struct Case {
        const char* source;
        const char* cover;
    };
    // The cases run one after another on the same book, so the step from JPG to PNG also shows
    // that the cover of the other kind is removed: the folder holds one cover at a time.
    for (auto c : { Case { "scan.JPEG", "cover.jpg" }, Case { "scan.Jpg", "cover.jpg" }, Case { "a.b.jpeg", "cover.jpg" },
             Case { "scan.PNG", "cover.png" }, Case { "ཀ.png", "cover.png" } }) {
        auto json = parse_answer(set_book_cover(*books, *jobs, profile, book, source(c.source).string()));
        EXPECT_EQ(json["cover"], c.cover) << c.source;
        EXPECT_EQ(on_disk(book).cover, c.cover);
        EXPECT_EQ(folder_names(), (std::vector<std::string> { "book.json", c.cover })) << c.source;
    }
}

TEST_F(Covers, Refusals)
{
    // A folder with an acceptable extension: the name alone must not be enough.
    fs::create_directories(dir.path() / "pictures" / "x.png");
    struct Case {
        fs::path path;
        const char* error;
    };
    // Existence is checked before the extension, so missing.gif is reported as missing and not as
    // the wrong kind. A leading dot starts no extension, which leaves ".png" without one.
    std::vector<Case> cases = {
        { source("scan.jpe"), "封面只支持 JPG 或 PNG" },
        { source("scan.gif"), "封面只支持 JPG 或 PNG" },
        { source("scan"), "封面只支持 JPG 或 PNG" },
        { source(".png"), "封面只支持 JPG 或 PNG" },
        { source("scan."), "封面只支持 JPG 或 PNG" },
        { source("scan.\xFFpng"), "封面只支持 JPG 或 PNG" },
        { dir.path() / "pictures" / "x.png", "封面文件不存在" },
        { dir.path() / "pictures" / "missing.gif", "封面文件不存在" },
        { "/dev/null", "封面文件不存在" }, // not a regular file
        { "", "封面文件不存在" },
        // cut at the NUL, the path would name the picture before it
        { source("real.png").native() + std::string("\0.png", 5), "封面文件不存在" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(set_book_cover(*books, *jobs, profile, book, c.path.string())), c.error) << c.path;
    // Refusals are no changes: the version stays and nothing is copied.
    EXPECT_EQ(stored(book).version, 1u);
    EXPECT_EQ(folder_names(), std::vector<std::string> { "book.json" });

    // No book: nothing is created under the books folder.
    EXPECT_EQ(error_of(set_book_cover(*books, *jobs, profile, book_id('9'), source("a.png").string())), "书籍不存在");
    EXPECT_FALSE(fs::exists(books->book_folder(book_id('9'))));
}

TEST_F(Covers, ReplaceAndHandOut)
{
    set(source("a.jpg", "jpeg bytes"));
    auto url = parse_answer(book_cover(*books, *jobs, profile, book));
    EXPECT_EQ(url, "data:image/jpeg;base64," + base64_encode("jpeg bytes"));

    // A JPEG named .png is stored as it is and handed out by its stored name.
    set(source("photo.png", "\xFF\xD8\xFF"));
    EXPECT_EQ(folder_names(), (std::vector<std::string> { "book.json", "cover.png" }));
    EXPECT_EQ(read_text(folder() / "cover.png"), "\xFF\xD8\xFF");
    // The type in the URL comes from the stored name, although these are the first bytes of a
    // JPEG. Three bytes make exactly four characters, so there is no padding.
    EXPECT_EQ(parse_answer(book_cover(*books, *jobs, profile, book)), "data:image/png;base64,/9j/");
    // Creation and two covers: 1 + 2 = 3.
    EXPECT_EQ(on_disk(book).version, 3u);

    // The same kind again replaces the file and raises the version.
    set(source("second.png", "second"));
    EXPECT_EQ(read_text(folder() / "cover.png"), "second");
    EXPECT_EQ(on_disk(book).version, 4u);

    // An empty file is copied and handed out with an empty encoding.
    set(source("empty.jpg", ""));
    EXPECT_EQ(parse_answer(book_cover(*books, *jobs, profile, book)), "data:image/jpeg;base64,");
}

TEST_F(Covers, TheBooksOwnCoverAsSourceIsKept)
{
    set(source("a.png", "original"));
    set(folder() / "cover.png");
    // Here source and target are one file. Removing the old cover first, or opening the target for
    // writing before the source is read, would lose the picture.
    EXPECT_EQ(read_text(folder() / "cover.png"), "original");
    EXPECT_EQ(parse_answer(book_cover(*books, *jobs, profile, book)), "data:image/png;base64," + base64_encode("original"));
    EXPECT_EQ(folder_names(), (std::vector<std::string> { "book.json", "cover.png" }));
}

TEST_F(Covers, ClearAndMissingFile)
{
    // A book without a cover is no error: the answer is the JSON text null. A recorded cover whose
    // file is gone is one, as shown below.
    EXPECT_EQ(book_cover(*books, *jobs, profile, book).value(), "null");
    // Clearing a book without a cover still counts as a change.
    auto json = parse_answer(clear_book_cover(*books, *jobs, profile, book));
    EXPECT_FALSE(json.contains("cover"));
    EXPECT_EQ(on_disk(book).version, 2u);

    set(source("a.jpg"));
    // The file goes behind the library's back, so the record still names it.
    fs::remove(folder() / "cover.jpg");
    EXPECT_EQ(error_of(book_cover(*books, *jobs, profile, book)), "封面不存在");

    set(source("b.png"));
    // Clearing has to remove both the file and the name in the record.
    json = parse_answer(clear_book_cover(*books, *jobs, profile, book));
    EXPECT_FALSE(json.contains("cover"));
    EXPECT_EQ(folder_names(), std::vector<std::string> { "book.json" });
    EXPECT_FALSE(on_disk(book).cover);
    EXPECT_EQ(book_cover(*books, *jobs, profile, book).value(), "null");

    EXPECT_EQ(error_of(book_cover(*books, *jobs, profile, book_id('9'))), "书籍不存在");
    EXPECT_EQ(error_of(clear_book_cover(*books, *jobs, profile, book_id('9'))), "书籍不存在");
    EXPECT_FALSE(fs::exists(books->book_folder(book_id('9'))));
}

TEST_F(Covers, ATamperedCoverNameIsNoCover)
{
    write_text(dir.path() / "secret.png", "secret");
    auto text = read_text(book_file(book));
    // The last line break stands before the closing brace, so the new key lands after the last
    // member, and its leading comma continues the object. The path climbs two folders up from the
    // book's own, to the file written above.
    text.insert(text.rfind('\n'), ",\n  \"cover\": \"../../secret.png\"");
    write_text(book_file(book), text);
    // The open library has already read the record, so the edited file is loaded into a second
    // one. The bad name costs the book its cover, not its place in the library.
    auto reloaded = load_book_library(books->root());
    ASSERT_TRUE(reloaded.ok());
    EXPECT_EQ(book_cover(*reloaded.value(), *jobs, profile, book).value(), "null");
    EXPECT_FALSE(parse_answer(get_book(*reloaded.value(), *jobs, profile, book)).contains("cover"));
}

TEST_F(Covers, FailedCopyKeepsTheOldCover)
{
    set(source("a.png", "old"));
    auto unreadable = source("locked.jpg", "new");
    fs::permissions(unreadable, fs::perms::none);
    // Some users, such as root, can read a file whatever its mode; the copy would then succeed and
    // there would be no failure to test.
    if (::access(unreadable.c_str(), R_OK) == 0)
        GTEST_SKIP() << "running with permission to read any file";
    // Only the fixed start is compared, since the rest depends on the system. The new cover would
    // have another name than the old one, so the old file may be removed only after the copy has
    // succeeded.
    EXPECT_TRUE(error_of(set_book_cover(*books, *jobs, profile, book, unreadable.string())).starts_with("存储错误："));
    EXPECT_EQ(read_text(folder() / "cover.png"), "old");
    EXPECT_EQ(on_disk(book).cover, "cover.png");
    EXPECT_EQ(folder_names(), (std::vector<std::string> { "book.json", "cover.png" }));
}

} // namespace
} // namespace kelpa::testing
