/*
 * Tests the choice of the data folder from a typed text, an environment variable or the saved
 * setting, and the per-user folder under a temporary directory. A refusal can come from the text
 * alone, from the path with its links resolved, or from creating and writing to the folder.
 * Resolution builds on that validation: an unusable source is logged and the next one is tried,
 * down to the application folder. The tests use real folders and links and look at the disk as
 * well as the message.
 */
#include "base/files.h"
#include "base/log.h"
#include "settings/data_dir.h"
#include "settings/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelpa;

namespace {

using kelpa::testing::TempDir;

// Turns success into "OK", so one comparison covers both outcomes and a wrongly accepted path
// shows up in the failure text.
std::string error_of(const Result<fs::path>& result) { return result.ok() ? std::string("OK") : result.error(); }

TEST(ValidateDataDir, RefusedBeforeAnythingIsCreated)
{
    // The text is a std::string because one case carries a NUL: "/tmp/kelpa-test-nul" is 19 bytes,
    // the NUL and the x make 21, and without that length the literal would end at the NUL. The
    // blank cases include the ideographic and the no-break space, so trimming must go beyond
    // ASCII.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        // blank
        { "", "请选择一个文件夹" },
        { " \t\n", "请选择一个文件夹" },
        { "\u3000\u00a0", "请选择一个文件夹" },
        // relative
        { "data", "数据目录必须是绝对路径" },
        { "./data", "数据目录必须是绝对路径" },
        { "~/data", "数据目录必须是绝对路径" },
        // the root, however written
        { "/", "不能使用系统根目录作为数据目录" },
        { "  //  ", "不能使用系统根目录作为数据目录" },
        { "/./", "不能使用系统根目录作为数据目录" },
        { "/tmp/..", "不能使用系统根目录作为数据目录" },
        // system folders and anything below them
        { "/etc", "不能把系统目录当作数据目录" },
        { "/usr/x", "不能把系统目录当作数据目录" },
        { "/usr//local/./x", "不能把系统目录当作数据目录" },
        { "/System/Library", "不能把系统目录当作数据目录" },
        { "/proc/self", "不能把系统目录当作数据目录" },
        { "/sys/kernel", "不能把系统目录当作数据目录" },
        { "/boot", "不能把系统目录当作数据目录" },
        { "/run/kelpa", "不能把系统目录当作数据目录" },
        // /run itself and the folders that hold the user's mounts
        { "/run", "不能把系统目录当作数据目录" },
        { "/run/media", "不能把系统目录当作数据目录" },
        { "/run/media/kelpa-user", "不能把系统目录当作数据目录" },
        { "/run/user/1000", "不能把系统目录当作数据目录" },
        { "/run/users/1000/x", "不能把系统目录当作数据目录" },
        { "/run/media/kelpa-user/../../etc/kelpa-test-x", "不能把系统目录当作数据目录" },
        // a NUL would cut the path short
        { std::string("/tmp/kelpa-test-nul\0x", 21), "数据目录路径含有无法识别的字符：/tmp/kelpa-test-nul\uFFFDx" },
        { "/lib64/x", "不能把系统目录当作数据目录" },
        { "/libx32", "不能把系统目录当作数据目录" },
        // ".." that climbs into a system folder is caught on the resolved form
        { "/home/nobody-kelpa/../../etc/kelpa-test-x", "不能把系统目录当作数据目录" },
        { "/tmp/../usr/kelpa-test-x", "不能把系统目录当作数据目录" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of(validate_data_dir(c.text)), c.message);
    }
    // The message alone would not show a folder made before the refusal. The last path is what the
    // system would create if the text were cut at its NUL.
    EXPECT_FALSE(fs::exists("/etc/kelpa-test-x"));
    EXPECT_FALSE(fs::exists("/usr/kelpa-test-x"));
    EXPECT_FALSE(fs::exists("/tmp/kelpa-test-nul"));
}

TEST(ValidateDataDir, NameThatMerelyStartsLikeASystemFolderPassesTheTextChecks)
{
    // Names count as whole components: "/usrx" begins with "/usr" but is another folder. Under
    // /run depth decides: /run/media/kelpa-user is refused above, while one level further down
    // passes. This is the text check alone, so the folders need not exist.
    for (auto text : { "/usrx", "/usr-data", "/etcetera/x", "/library", "/bins",
             // removable drives and user mounts, where the desktop puts them
             "/run/media/kelpa-user/USB DISK", "/run/media/kelpa-user/USB DISK/ocr", "/run/user/1000/gvfs/smb-share",
             "/run/user/1000/gvfs/smb-share/ocr" }) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(check_data_dir_text(text).ok());
    }
}

TEST(ValidateDataDir, LinkToASystemFolderIsRefusedAndNothingIsCreatedThere)
{
    TempDir temp;
    fs::create_directory_symlink("/etc", temp.path() / "to-etc");
    // The text names no system folder; it becomes /etc/kelpa-test-link once the link is followed,
    // so the refusal depends on the resolved form.
    auto target = temp.path() / "to-etc" / "kelpa-test-link";
    EXPECT_EQ(error_of(validate_data_dir(target.native())), "不能把系统目录当作数据目录");
    EXPECT_FALSE(fs::exists("/etc/kelpa-test-link"));
    // The link itself names a system folder too.
    EXPECT_EQ(error_of(validate_data_dir((temp.path() / "to-etc").native())), "不能把系统目录当作数据目录");
}

TEST(ValidateDataDir, AFolderWhoseRealNameIsNotUtf8IsRefusedAndNothingIsCreatedInIt)
{
    TempDir temp;
    // The byte 0xFF occurs in no valid UTF-8 text. The typed path goes through `link` and is
    // valid, so the bad byte appears only after resolving; the message shows U+FFFD in its place.
    fs::create_directory(temp.path() / "\xff");
    fs::create_directory_symlink(temp.path() / "\xff", temp.path() / "link");
    auto refused = validate_data_dir((temp.path() / "link" / "data").native());
    EXPECT_EQ(error_of(refused), "数据目录路径含有无法识别的字符：" + (temp.path() / "\uFFFD" / "data").native());
    EXPECT_FALSE(fs::exists(temp.path() / "\xff" / "data"));
}

TEST(ValidateDataDir, ExistingFileIsRefused)
{
    TempDir temp;
    ASSERT_TRUE(write_file(temp.path() / "file.txt", "x").ok());
    EXPECT_EQ(error_of(validate_data_dir((temp.path() / "file.txt").native())), "所选路径是文件，请选择文件夹");
    fs::create_symlink(temp.path() / "file.txt", temp.path() / "link-to-file");
    EXPECT_EQ(error_of(validate_data_dir((temp.path() / "link-to-file").native())), "所选路径是文件，请选择文件夹");
}

TEST(ValidateDataDir, NewFolderIsCreatedProbedAndAnsweredCanonical)
{
    TempDir temp;
    fs::create_directory(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "alias");
    // The outer spaces, the "." and the final slash go, `alias` turns into `real`, and both
    // missing levels are created: the answer is real/new/deeper.
    auto text = "  " + (temp.path() / "alias" / "." / "new" / "deeper").native() + "/  ";
    auto chosen = validate_data_dir(text);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(chosen->native(), (temp.path() / "real" / "new" / "deeper").native());
    EXPECT_TRUE(fs::is_directory(*chosen));
    EXPECT_FALSE(fs::exists(*chosen / ".kelpa-ocr-write-test"));
}

TEST(ValidateDataDir, ProbeIsNotWrittenThroughALink)
{
    TempDir temp;
    auto folder = temp.path() / "data";
    fs::create_directory(folder);
    auto victim = temp.path() / "victim.txt";
    ASSERT_TRUE(write_file(victim, "precious").ok());
    // The link sits under the probe's own name, so a probe that followed it would write into the
    // victim. The link must also survive, since the check did not create it.
    fs::create_symlink(victim, folder / ".kelpa-ocr-write-test");

    auto result = validate_data_dir(folder.native());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("数据目录不可写：", 0), 0u) << result.error();
    EXPECT_EQ(read_file(victim).value(), "precious");
    EXPECT_TRUE(fs::is_symlink(folder / ".kelpa-ocr-write-test"));
}

TEST(ValidateDataDir, FolderThatCannotBeCreated)
{
    TempDir temp;
    ASSERT_TRUE(write_file(temp.path() / "file.txt", "x").ok());
    // A file as parent makes creation fail for root as well, which permission bits would not.
    auto result = validate_data_dir((temp.path() / "file.txt" / "inside").native());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("无法创建数据目录：", 0), 0u) << result.error();
}

class ResolveDataDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_dir = temp.path() / "app";
        fs::create_directories(app_dir);
    }
    // Stores the text without validating it, so tests can save an unusable choice. A failed ASSERT
    // here leaves this helper, not the calling test.
    void save_choice(std::string const& text)
    {
        AppSettings s;
        s.data_dir = text;
        ASSERT_TRUE(save_settings(app_dir, s).ok());
    }

    TempDir temp;
    fs::path app_dir;
    LogCapture logs;
};

TEST_F(ResolveDataDir, DefaultIsTheApplicationFolderAsGiven)
{
    // Paths compare component by component, so the extra "." makes this differ from `app_dir`; a
    // tidied-up answer would fail.
    auto given = temp.path() / "." / "app";
    EXPECT_EQ(resolve_data_dir(given, std::nullopt), given);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ResolveDataDir, BlankVariableIsPassedOverSilently)
{
    EXPECT_EQ(resolve_data_dir(app_dir, std::string(" \t ")), app_dir);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ResolveDataDir, VariableWinsOverTheSavedChoice)
{
    save_choice((temp.path() / "saved").native());
    auto from_env = resolve_data_dir(app_dir, " " + (temp.path() / "env").native() + " ");
    EXPECT_EQ(from_env, temp.path() / "env");
    EXPECT_TRUE(fs::is_directory(temp.path() / "env"));
}

TEST_F(ResolveDataDir, UnusableVariableWarnsAndFallsToTheSavedChoice)
{
    ASSERT_TRUE(write_file(temp.path() / "file", "x").ok());
    save_choice((temp.path() / "saved").native());
    auto env = (temp.path() / "file").native();
    // The extra space is trimmed before the value is logged: the `dir` field below equals `env`
    // without it.
    EXPECT_EQ(resolve_data_dir(app_dir, " " + env), temp.path() / "saved");

    auto warnings = logs.with_message("KELPA_OCR_DATA_DIR 无效，改用设置或默认目录");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(warnings[0].target, "kelpa_ocr_lib::settings");
    EXPECT_EQ(warnings[0].field_value("dir"), env);
    EXPECT_FALSE(warnings[0].has_field("error"));
}

TEST_F(ResolveDataDir, UnusableSavedChoiceWarnsFallsBackAndStaysSaved)
{
    ASSERT_TRUE(write_file(temp.path() / "file", "x").ok());
    auto saved = (temp.path() / "file").native();
    save_choice(saved);
    EXPECT_EQ(resolve_data_dir(app_dir, std::nullopt), app_dir);

    auto warnings = logs.with_message("已保存的数据目录无效，改用默认目录");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].target, "kelpa_ocr_lib::settings");
    EXPECT_EQ(warnings[0].field_value("error"), "所选路径是文件，请选择文件夹");
    EXPECT_EQ(warnings[0].field_value("saved"), saved);
    // The fallback does not touch the settings: the unusable choice is still there to be read at
    // the next resolution.
    EXPECT_EQ(load_settings(app_dir).data_dir, saved);
}

TEST(PerUserTempAppDir, CreatedPrivateAndReused)
{
    TempDir temp;
    auto folder = per_user_temp_app_dir(temp.path());
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, temp.path() / ("kelpa-ocr-" + std::to_string(::geteuid())));
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto again = per_user_temp_app_dir(temp.path());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *folder);
}

TEST(PerUserTempAppDir, LinkInItsPlaceIsRefused)
{
    TempDir temp;
    fs::create_directory(temp.path() / "elsewhere");
    // The target belongs to the same user, so an ownership check that followed the link would
    // pass; the link itself has to be noticed.
    fs::create_directory_symlink(temp.path() / "elsewhere",
        temp.path() / ("kelpa-ocr-" + std::to_string(::geteuid())));
    auto folder = per_user_temp_app_dir(temp.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().rfind("无法创建应用数据目录：", 0), 0u) << folder.error();
}

TEST(PerUserTempAppDir, FolderOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir temp;
    // As root the name ends in 0, yet the folder is given to 4242: the right name alone must not
    // count as proof of ownership.
    auto name = temp.path() / ("kelpa-ocr-" + std::to_string(::geteuid()));
    fs::create_directory(name);
    ASSERT_EQ(::chown(name.c_str(), 4242, 4242), 0);
    auto folder = per_user_temp_app_dir(temp.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().rfind("无法创建应用数据目录：", 0), 0u) << folder.error();
}

} // namespace
