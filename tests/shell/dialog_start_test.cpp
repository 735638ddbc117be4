/*
 * Checks how dialog_start() turns a proposed path and a save-or-open flag into a start folder, a
 * file name and a selected file. The answers depend on what exists on disk, so the fixture builds
 * a small real folder tree for each test and passes its folders in as UserFolders. The tests cover
 * saving, then opening, then the fallback from the documents folder to the home folder.
 */
#include "shell/dialog_start.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kelpa;

namespace {

class DialogStartTest : public ::testing::Test {
protected:
    DialogStartTest()
    {
        fs::create_directories(root() / "Documents");
        fs::create_directories(root() / "exports");
        // This file has to exist: one test expects it to be selected, and a saving case uses it
        // where a parent folder should be.
        std::ofstream(root() / "exports" / "scan.pdf") << "%PDF";
    }

    const fs::path& root() const { return m_temp.path(); }
    UserFolders folders() const { return { root() / "Documents", root() }; }

private:
    kelpa::testing::TempDir m_temp;
};

} // namespace

// The page proposes bare file names; the chooser must not fall back to the
// working directory for them, nor for names it cannot place anywhere else.
TEST_F(DialogStartTest, SavingStartsInTheNamedFolderOrElseInDocuments)
{
    struct Case {
        std::optional<std::string> default_path;
        fs::path folder;
        std::string name;
    };
    // A path keeps its folder only if that folder exists. For gone/book.epub and
    // exports/scan.pdf/x.txt the parent is no folder, so just the last component survives and
    // Documents takes over.
    const Case cases[] = {
        { "藏文经书.docx", root() / "Documents", "藏文经书.docx" },
        { "jobs/page.txt", root() / "Documents", "page.txt" },
        { "./page.txt", root() / "Documents", "page.txt" },
        { (root() / "exports" / "book.epub").string(), root() / "exports", "book.epub" },
        { (root() / "exports" / "scan.pdf").string(), root() / "exports", "scan.pdf" },
        { (root() / "exports").string(), root() / "exports", "" },
        { (root() / "gone" / "book.epub").string(), root() / "Documents", "book.epub" },
        { (root() / "exports" / "scan.pdf" / "x.txt").string(), root() / "Documents", "x.txt" },
        { "", root() / "Documents", "" },
        { std::nullopt, root() / "Documents", "" },
        { "..", root() / "Documents", "" },
    };
    for (auto const& c : cases) {
        auto start = dialog_start(c.default_path, true, folders());
        EXPECT_EQ(start.folder, c.folder) << c.default_path.value_or("(none)");
        EXPECT_EQ(start.name, c.name) << c.default_path.value_or("(none)");
        EXPECT_FALSE(start.selected) << c.default_path.value_or("(none)");
    }
}

TEST_F(DialogStartTest, OpeningSelectsAnExistingFileInItsFolder)
{
    auto scan = root() / "exports" / "scan.pdf";
    auto start = dialog_start(scan.string(), false, folders());
    EXPECT_EQ(start.folder, root() / "exports");
    EXPECT_EQ(start.selected, scan);
    EXPECT_EQ(start.name, "");

    // other.pdf was not created, so its existing folder still counts but there is nothing to
    // select.
    start = dialog_start((root() / "exports" / "other.pdf").string(), false, folders());
    EXPECT_EQ(start.folder, root() / "exports");
    EXPECT_FALSE(start.selected);

    start = dialog_start(std::nullopt, false, folders());
    EXPECT_EQ(start.folder, root() / "Documents");
    EXPECT_FALSE(start.selected);
}

TEST_F(DialogStartTest, WithoutADocumentsFolderTheHomeFolderServes)
{
    struct Case {
        UserFolders folders;
        fs::path folder;
    };
    // The first usable absolute folder wins, documents before home. With neither, the result is an
    // empty path, not a relative one.
    const Case cases[] = {
        { { root() / "Documents", root() }, root() / "Documents" },
        { { fs::path(), root() }, root() },
        { { root() / "no-such-folder", root() }, root() },
        // Relative folders would be read from the working directory.
        { { "Documents", root() }, root() },
        { { "Documents", "." }, fs::path() },
        { { fs::path(), fs::path() }, fs::path() },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dialog_start("a.txt", true, c.folders).folder, c.folder) << c.folders.documents;
}
