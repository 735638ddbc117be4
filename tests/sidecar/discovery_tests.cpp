/*
 * Pins down where the application finds its OCR engine: the resource folder near a program, the
 * engine folder in it, the models folder, and a Python interpreter able to run the engine. The
 * folder tests lay out small trees in a TempDir and ask for paths inside them. The interpreter
 * tests follow the search in steps: python_candidates lists paths in order, search_python takes an
 * override or probes the list, and find_python keeps one answer for the whole process. Engine
 * variables are shared across the process too, so a test that sets one has to undo it.
 */
#include "sidecar/discovery.h"
#include "sidecar/engine_env.h"

#include "base/log.h"
#include "base/files.h"
#include "sidecar_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelpa {
namespace {

using namespace kelpa::testing;
using namespace std::chrono_literals;

// The programs named here are never created, so the search has to work from the path alone. It
// covers the program's own folder and the two above it. For
// build/tools/testhost/kelpa-ocr-testhost these are testhost, tools and build, and build matches.
// For build/tests/a/b/suite they are b, a and tests, so build is one step out of reach.
TEST(ResourceDir, BesideTheProgramOrUpToTwoFoldersAbove)
{
    TempDir temp;
    auto const& t = temp.path();
    // Installed: <prefix>/bin beside <prefix>/share/kelpa-ocr.
    write_text(t / "usr/share/kelpa-ocr/engine/worker.py", "");
    // A build tree: programs at several depths under the folder with share/.
    write_text(t / "build/share/kelpa-ocr/engine/worker.py", "");
    // An engine folder without its worker counts for nothing.
    fs::create_directories(t / "bare/share/kelpa-ocr/engine");

    struct Case {
        fs::path program;
        std::optional<fs::path> resources;
    } cases[] = {
        { t / "usr/bin/kelpa-ocr", t / "usr/share/kelpa-ocr" },
        { t / "build/kelpa-ocr", t / "build/share/kelpa-ocr" },
        { t / "build/tools/kelpa-ocr-cli", t / "build/share/kelpa-ocr" },
        { t / "build/tools/testhost/kelpa-ocr-testhost", t / "build/share/kelpa-ocr" },
        { t / "build/tests/a/b/suite", std::nullopt }, // three folders down is too far
        { t / "bare/bin/kelpa-ocr", std::nullopt },
        { t / "nowhere/bin/kelpa-ocr", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.program.string());
        EXPECT_EQ(find_resource_dir(c.program), c.resources);
    }
}

TEST(ResourceDir, TheBuildTreesEngineIsTheSourceEngine)
{
    // The test programs run from the build tree, which links its engine to the source's.
    auto resources = program_resource_dir();
    ASSERT_TRUE(resources);
    // The build tree reaches the engine through a link, so the two paths differ as text;
    // equivalent compares the folders they lead to.
    EXPECT_TRUE(fs::equivalent(*resources / "engine", KELPA_ENGINE_DIR));
}

TEST(EngineDir, ResourceFolderOnlyWithAWorkerFile)
{
    TempDir temp;
    auto with_worker = temp.path() / "with";
    write_text(with_worker / "engine/worker.py", "");
    auto worker_folder = temp.path() / "folder";
    // worker.py is made as a folder here. A check that the name merely exists would accept it, and
    // the fallback expected below would not come.
    fs::create_directories(worker_folder / "engine/worker.py");
    auto empty_engine = temp.path() / "empty";
    fs::create_directories(empty_engine / "engine");

    // Without an engine where it is asked for, the running program's own.
    auto fallback = *program_resource_dir() / "engine";
    EXPECT_EQ(engine_dir(std::nullopt), fallback);
    EXPECT_EQ(engine_dir(with_worker), with_worker / "engine");
    EXPECT_EQ(engine_dir(worker_folder), fallback);
    EXPECT_EQ(engine_dir(empty_engine), fallback);
    EXPECT_EQ(engine_dir(temp.path() / "missing"), fallback);
}

class ModelsDirTest : public ::testing::Test {
protected:
    // remove_engine_env hides the variable even if the process inherited one, so a setting on the
    // developer's machine cannot leak into a test. clear_engine_env then drops the override and
    // lets an inherited value show again.
    void SetUp() override { remove_engine_env("KELPA_OCR_MODELS"); }
    void TearDown() override { clear_engine_env("KELPA_OCR_MODELS"); }
    TempDir m_temp;
};

TEST_F(ModelsDirTest, VariableWinsTrimmedAndUntested)
{
    // The ideographic space U+3000 has to be trimmed like the blank and the tab. The folder does
    // not exist, which shows that a set variable is taken without a look at the disk.
    set_engine_env("KELPA_OCR_MODELS", " \u3000/no/such/models\t");
    EXPECT_EQ(models_dir(m_temp.path() / "engine"), fs::path("/no/such/models"));
}

TEST_F(ModelsDirTest, FoldersBesideTheEngineInOrder)
{
    auto engine = m_temp.path() / "app/engine";
    // A blank variable counts as unset.
    set_engine_env("KELPA_OCR_MODELS", "  ");
    EXPECT_EQ(models_dir(engine), std::nullopt);

    // The name app/models is taken by a file, so the search has to move on to app/runtime/models.
    write_text(m_temp.path() / "app/models", "a file is not a folder");
    fs::create_directories(m_temp.path() / "app/runtime/models");
    EXPECT_EQ(models_dir(engine), m_temp.path() / "app/runtime/models");

    // The file has to go first, because create_directories cannot make a folder in its place. With
    // both folders present, app/models wins.
    fs::remove(m_temp.path() / "app/models");
    fs::create_directories(m_temp.path() / "app/models");
    EXPECT_EQ(models_dir(engine), m_temp.path() / "app/models");
}

// A search with only the candidates a test builds.
PythonSearch isolated_search()
{
    return PythonSearch {};
}

TEST(PythonCandidates, OrderOfTheSearch)
{
    TempDir temp;
    auto const& t = temp.path();
    // Beside the engine: bin/python3 wins over python.exe in the same folder.
    write_text(t / "app/python/bin/python3", "");
    write_text(t / "app/python/python.exe", "");
    write_text(t / "app/runtime/python/python.exe", "");
    // In the home folder.
    write_text(t / "home/.pyenv/versions/3.12.1/bin/python3", "");
    write_text(t / "home/.pyenv/versions/3.9.18/bin/python3", "");
    // This version has no bin/python3, so it must not show up in the expected list.
    fs::create_directories(t / "home/.pyenv/versions/3.10.0");
    write_text(t / "home/.pyenv/shims/python3", "");
    write_text(t / "home/.local/bin/python3", "");

    auto search = isolated_search();
    search.engine_dir = t / "app/engine";
    search.home = (t / "home").string();
    search.fixed_candidates = { "/usr/bin/python3", "python3" };
    // 3.9.18 stands ahead of 3.12.1, as it does when the folder names are sorted as text in
    // descending order ('9' is above '1'). A rule of newest version first would swap the two.
    std::vector<std::string> expected {
        (t / "app/python/bin/python3").string(),
        (t / "app/runtime/python/python.exe").string(),
        (t / "home/.pyenv/versions/3.9.18/bin/python3").string(),
        (t / "home/.pyenv/versions/3.12.1/bin/python3").string(),
        (t / "home/.pyenv/shims/python3").string(),
        (t / "home/.local/bin/python3").string(),
        "/usr/bin/python3",
        "python3",
    };
    EXPECT_EQ(python_candidates(search), expected);

    // Without HOME the home folder adds nothing; the rest is still searched.
    search.home.reset();
    // The four home entries sit at indexes 2 to 5; the end of the erased range is exclusive.
    expected.erase(expected.begin() + 2, expected.begin() + 6);
    EXPECT_EQ(python_candidates(search), expected);

    // Without an engine folder only the fixed names remain.
    search.engine_dir.reset();
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(python_candidates(search), expected);
}

TEST(PythonCandidates, SystemInterpreterComesBeforeThePathsPython3)
{
    auto fixed = default_python_candidates();
    auto system = std::find(fixed.begin(), fixed.end(), "/usr/bin/python3");
    auto bare = std::find(fixed.begin(), fixed.end(), "python3");
    // Both names must be present before their positions are compared. A missing python3 would
    // yield end(), which lies after every entry and would satisfy the comparison below.
    ASSERT_NE(system, fixed.end());
    ASSERT_NE(bare, fixed.end());
    EXPECT_LT(system, bare);
    EXPECT_EQ(fixed.back(), "python3");
}

TEST(SearchPython, OverrideIsTrimmedAndNotProbed)
{
    TempDir temp;
    auto search = isolated_search();
    // The script creates this file when it runs, so its presence tells whether a probe took place.
    auto marker = temp.path() / "probed";
    write_script(temp.path() / "records", "#!/bin/sh\ntouch " + marker.string() + "\nexit 0\n");
    search.fixed_candidates = { (temp.path() / "records").string() };

    // Only the ends are trimmed; the blank inside the path stays. No such interpreter needs to
    // exist, as the override is returned without being started.
    search.python_override = "  /opt/no such/python3 \n";
    EXPECT_EQ(search_python(search), "/opt/no such/python3");
    EXPECT_FALSE(fs::exists(marker));

    // A blank override counts as none, so the search goes on to the candidates and runs the
    // script.
    search.python_override = " \t ";
    EXPECT_EQ(search_python(search), (temp.path() / "records").string());
    EXPECT_TRUE(fs::exists(marker));
}

TEST(SearchPython, ProbesInOrderAndStopsAtTheFirstThatPasses)
{
    TempDir temp;
    auto const& t = temp.path();
    write_script(t / "fails", "#!/bin/sh\nexit 1\n");
    // exec turns the shell into the sleep, so the probed process itself hangs and no child of it
    // is left behind if it is killed.
    write_script(t / "hangs", "#!/bin/sh\nexec sleep 30\n");
    // printf '%s' adds no line feed, so the files hold exactly the argument count and the two
    // arguments compared below.
    write_script(t / "passes", "#!/bin/sh\nprintf '%s' \"$#\" > " + (t / "argc").string() + "\nprintf '%s' \"$1\" > "
            + (t / "arg1").string() + "\nprintf '%s' \"$2\" > " + (t / "arg2").string() + "\nexit 0\n");
    write_script(t / "never", "#!/bin/sh\ntouch " + (t / "never-started").string() + "\nexit 0\n");

    auto search = isolated_search();
    search.probe_timeout = 300ms;
    // The first three candidates fail in different ways: a path that cannot be started, a non-zero
    // exit and a timeout. None of them may end the search.
    search.fixed_candidates = { (t / "missing").string(), (t / "fails").string(), (t / "hangs").string(),
        (t / "passes").string(), (t / "never").string() };

    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(search_python(search), (t / "passes").string());
    // The hanging script uses up its 300 ms. A limit of 3 s leaves room for slow process starts
    // and is still far below the 30 s sleep.
    EXPECT_LT(elapsed_since(start), 3s) << "a hanging probe must not hold up the search";
    EXPECT_FALSE(fs::exists(t / "never-started"));

    EXPECT_EQ(read_file(t / "argc").value(), "2");
    EXPECT_EQ(read_file(t / "arg1").value(), "-c");
    // The module may be importable as pymupdf or as fitz. The assert turns down one that imports
    // under either name but has no open.
    EXPECT_EQ(read_file(t / "arg2").value(),
        "import PIL\ntry:\n import pymupdf\nexcept ImportError:\n import fitz as pymupdf\nassert hasattr(pymupdf, 'open')");

    auto chosen = log.with_message("OCR 使用带 pymupdf/Pillow 的 Python");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].level, LogLevel::Info);
    EXPECT_EQ(chosen[0].target, "kelpa_ocr_lib");
    EXPECT_EQ(chosen[0].field_value("python"), (t / "passes").string());
}

TEST(SearchPython, FallsBackToPython3WhenEveryProbeFails)
{
    TempDir temp;
    write_script(temp.path() / "fails", "#!/bin/sh\nexit 1\n");
    auto search = isolated_search();
    search.fixed_candidates = { (temp.path() / "fails").string(), "kelpa-no-such-python" };
    LogCapture log;
    // The answer is not one of the candidates: it is a fixed last resort, handed back although
    // nothing passed, and the warning is the only sign of that.
    EXPECT_EQ(search_python(search), "python3");
    auto fallback = log.with_message("未找到带 pymupdf/Pillow 的 Python，回退 python3");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].level, LogLevel::Warn);
    EXPECT_TRUE(fallback[0].fields.empty());
}

// The system interpreter carries the engine's packages (python3-fitz, python3-pil).
TEST(SearchPython, SystemInterpreterPassesTheProbe)
{
    EXPECT_TRUE(probe_python("/usr/bin/python3", 10s));
    // /bin/false ignores the probe's arguments and exits with 1, so the exit status alone has to
    // make this fail.
    EXPECT_FALSE(probe_python("/bin/false", 10s));
}

TEST(FindPython, SearchesOnceForAllCallers)
{
    std::string first;
    std::string second;
    // Two callers race for the first search. Each thread writes its own string, and both are
    // joined before the strings are read.
    std::thread a([&] { first = find_python(fs::path(KELPA_ENGINE_DIR)); });
    std::thread b([&] { second = find_python(fs::path(KELPA_ENGINE_DIR)); });
    a.join();
    b.join();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    LogCapture log;
    // The capture starts after the first search, whose log records would otherwise fill it.
    // Passing no engine folder still gives the first answer, so the argument no longer matters
    // once a choice is stored.
    EXPECT_EQ(find_python(std::nullopt), first);
    EXPECT_TRUE(log.records().empty()) << "a later caller gets the stored choice without a new search";
}

} // namespace
} // namespace kelpa
