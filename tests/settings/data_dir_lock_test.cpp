#include "settings/data_dir_lock.h"

#include "base/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kelpa;
using namespace kelpa::testing;

namespace {

std::string in_use_text(const fs::path& folder, std::string_view program, pid_t pid)
{
    return "数据目录正在被另一个程序使用：" + folder.native() + "（" + std::string(program) + "，进程 "
        + std::to_string(pid) + "）";
}

TEST(DataDirLock, OneHolderAtATimeWhoSaysWhoItIs)
{
    TempDir temp;
    {
        auto first = DataDirLock::acquire(temp.path(), "kelpa-ocr");
        ASSERT_TRUE(first.ok()) << first.error().message;
        EXPECT_TRUE(first->held());
        auto holder = read_lock_holder(temp.path());
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_EQ(holder->program, "kelpa-ocr");
        EXPECT_FALSE(holder->host.empty());

        // Locks are per open file: a second opening refuses even in this process.
        auto second = DataDirLock::acquire(temp.path(), "kelpa-ocr-cli serve");
        ASSERT_FALSE(second.ok());
        EXPECT_TRUE(second.error().in_use);
        EXPECT_EQ(second.error().folder, temp.path());
        EXPECT_EQ(second.error().holder, holder);
        EXPECT_EQ(second.error().message, in_use_text(temp.path(), "kelpa-ocr", ::getpid()));

        // Moved, it still holds; the moved-from lock lets go of nothing.
        DataDirLock moved = std::move(first).value();
        EXPECT_FALSE(DataDirLock::acquire(temp.path(), "x").ok());
    }
    // Gone with its holder: the folder is free, the file stays and says the new one.
    auto again = DataDirLock::acquire(temp.path(), "kelpa-ocr-cli invoke");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(read_lock_holder(temp.path())->program, "kelpa-ocr-cli invoke");
}

TEST(DataDirLock, TheKernelLetsGoWhenTheHolderDies)
{
    TempDir temp;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = DataDirLock::acquire(temp.path(), "child");
        char byte = lock.ok() ? 1 : 0;
        [[maybe_unused]] auto n = ::write(ready[1], &byte, 1);
        ::pause(); // killed below, without a chance to let go
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1);

    auto refused = DataDirLock::acquire(temp.path(), "parent");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, in_use_text(temp.path(), "child", child));

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto taken = DataDirLock::acquire(temp.path(), "parent");
    EXPECT_TRUE(taken.ok()) << taken.error().message;
}

TEST(DataDirLock, TheSameFolderUnderAnotherNameIsTheSameLock)
{
    TempDir temp;
    fs::create_directories(temp.path() / "data");
    fs::create_directory_symlink(temp.path() / "data", temp.path() / "link");
    auto lock = DataDirLock::acquire(temp.path() / "data", "kelpa-ocr");
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->covers(temp.path() / "link"));
    EXPECT_TRUE(lock->covers(temp.path() / "data"));
    EXPECT_FALSE(lock->covers(temp.path()));
    auto through_link = DataDirLock::acquire(temp.path() / "link", "kelpa-ocr");
    ASSERT_FALSE(through_link.ok());
    EXPECT_TRUE(through_link.error().in_use);
}

TEST(DataDirLock, AFolderThatCannotHoldTheLockFileIsNoFolderInUse)
{
    TempDir temp;
    auto missing = DataDirLock::acquire(temp.path() / "missing", "kelpa-ocr");
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().in_use);
    EXPECT_EQ(missing.error().message.rfind("无法锁定数据目录：", 0), 0u) << missing.error().message;

    // A link planted where the lock file belongs is not followed.
    ASSERT_TRUE(write_file(temp.path() / "elsewhere", "x").ok());
    fs::create_symlink(temp.path() / "elsewhere", temp.path() / std::string(data_dir_lock_name));
    auto planted = DataDirLock::acquire(temp.path(), "kelpa-ocr");
    ASSERT_FALSE(planted.ok());
    EXPECT_FALSE(planted.error().in_use);
    EXPECT_EQ(*read_file(temp.path() / "elsewhere"), "x");
}

// What a restart hands on: the descriptor of the new folder's lock, open across
// the exec (here: a second descriptor of the same open file, as the exec leaves it).
TEST(DataDirLock, ARestartsLockIsTakenOverOnlyForItsFolder)
{
    TempDir temp;
    fs::create_directories(temp.path() / "a");
    fs::create_directories(temp.path() / "b");
    auto handed_on = [&](const fs::path& folder) {
        auto lock = DataDirLock::acquire(folder, "before");
        EXPECT_TRUE(lock.ok());
        int fd = ::dup(lock->descriptor());
        return std::make_pair(std::move(lock).value(), fd);
    };

    {
        auto [lock, fd] = handed_on(temp.path() / "a");
        { DataDirLock gone = std::move(lock); } // the old program's own descriptor closes with it
        auto adopted = DataDirLock::adopt(fd, temp.path() / "a", "after");
        ASSERT_TRUE(adopted);
        EXPECT_EQ(adopted->descriptor(), fd);
        EXPECT_EQ(read_lock_holder(temp.path() / "a")->program, "after");
        EXPECT_FALSE(DataDirLock::acquire(temp.path() / "a", "x").ok());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(DataDirLock::acquire(temp.path() / "a", "x").ok());

    {
        // Meant for another folder than the one this start resolved: let go.
        auto [lock, fd] = handed_on(temp.path() / "b");
        { DataDirLock gone = std::move(lock); }
        EXPECT_FALSE(DataDirLock::adopt(fd, temp.path() / "a", "after"));
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
        EXPECT_TRUE(DataDirLock::acquire(temp.path() / "b", "x").ok());
    }

    // A descriptor of anything else is not ours to close.
    int other = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(DataDirLock::adopt(other, temp.path() / "a", "after"));
    EXPECT_NE(::fcntl(other, F_GETFD), -1);
    ::close(other);
    EXPECT_FALSE(DataDirLock::adopt(-1, temp.path() / "a", "after"));
}

TEST(LockHolder, FileFormRoundTripAndForeignContent)
{
    LockHolder holder { .pid = 4242, .program = "kelpa-ocr-cli serve", .host = "desk" };
    EXPECT_EQ(lock_holder_to_json(holder), R"({"pid":4242,"program":"kelpa-ocr-cli serve","host":"desk"})");
    EXPECT_EQ(parse_lock_holder(lock_holder_to_json(holder) + "\n"), holder);
    EXPECT_EQ(lock_holder_text(holder), "kelpa-ocr-cli serve，进程 4242，计算机 desk");
    EXPECT_EQ(lock_holder_text({ .pid = 7, .program = "", .host = "" }), "未知程序，进程 7");

    for (std::string_view foreign : { "", "1234", "{}", R"({"pid":"1","program":"x"})", R"({"pid":1})",
             R"({"pid":1.5,"program":"x"})", "not json", R"({"pid":1,"program":"x","pid":2})" }) {
        SCOPED_TRACE(foreign);
        EXPECT_EQ(parse_lock_holder(foreign), std::nullopt);
    }
    // The host is optional: files of a program that wrote none still tell pid and program.
    EXPECT_EQ(parse_lock_holder(R"({"pid":1,"program":"x"})"), (LockHolder { .pid = 1, .program = "x", .host = "" }));
}

TEST(InheritedLock, OnlyADescriptorNumberAboveTheStandardStreams)
{
    using O = std::optional<std::string>;
    EXPECT_EQ(parse_inherited_lock(O("7")), 7);
    EXPECT_EQ(parse_inherited_lock(O("3")), 3);
    for (O value : { O(), O(""), O("2"), O("-4"), O("7 "), O("x"), O("99999999999") })
        EXPECT_EQ(parse_inherited_lock(value), std::nullopt) << value.value_or("<unset>");
}

} // namespace
