#include "sidecar/discovery.h"
#include "sidecar/engine_env.h"
#include "sidecar/sidecar.h"

#include "sidecar_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelpa {
namespace {

using namespace kelpa::testing;
using namespace std::chrono_literals;

// What the application inherited from whoever started it. Set before main(),
// while the process has a single thread.
const bool inherited_environment_ready = [] {
    ::setenv("KELPA_OCR_ENGINE", "inherited", 1);
    ::setenv("KELPA_OCR_MODELS", "/inherited/models", 1);
    ::setenv("PYTHONUNBUFFERED", "0", 1);
    ::setenv("KELPA_TEST_NOT_UTF8", "\xff", 1);
    return true;
}();

class EngineEnvTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ignore_sigpipe(); }

    void SetUp() override
    {
        ASSERT_TRUE(inherited_environment_ready);
        m_engine_dir = make_fake_engine_dir(m_temp.path());
        m_sidecar = new_sidecar(m_engine_dir, test_python);
    }

    void TearDown() override
    {
        for (auto const* name : { "KELPA_OCR_ENGINE", "KELPA_OCR_MODELS", "KELPA_TEST_EXTRA" })
            clear_engine_env(name);
    }

    // The environment of the engine process now running (started if needed).
    Json seen_by_engine()
    {
        auto answer = sidecar_call(*m_sidecar, "env", nullptr, 10s);
        EXPECT_TRUE(answer.ok()) << answer.error().text();
        return answer.ok() ? answer.value() : Json::object();
    }

    TempDir m_temp;
    fs::path m_engine_dir;
    std::shared_ptr<Sidecar> m_sidecar;
};

TEST_F(EngineEnvTest, EngineSeesTheApplicationsEnvironmentAndPythonSettings)
{
    auto env = seen_by_engine();
    EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(env["KELPA_OCR_MODELS"], "/inherited/models");
    // Mode "auto" at start leaves the inherited value as it is.
    EXPECT_EQ(env["KELPA_OCR_ENGINE"], "inherited");
    EXPECT_EQ(env["PATH"], std::getenv("PATH"));
}

TEST_F(EngineEnvTest, ModelFolderFoundAtSetUpReachesTheEngine)
{
    // An application started without KELPA_OCR_MODELS, with models beside the engine.
    remove_engine_env("KELPA_OCR_MODELS");
    fs::create_directories(m_temp.path() / "models");
    auto found = models_dir(m_engine_dir);
    ASSERT_EQ(found, m_temp.path() / "models");
    set_engine_env("KELPA_OCR_MODELS", found->string());

    EXPECT_EQ(seen_by_engine()["KELPA_OCR_MODELS"], found->string());
    // Later look-ups answer the same folder through the variable.
    fs::remove(m_temp.path() / "models");
    EXPECT_EQ(models_dir(m_engine_dir), found);
}

TEST_F(EngineEnvTest, EngineModeReachesTheNextEngineProcess)
{
    // set_engine_mode "local": the variable is set, the engine stopped.
    set_engine_env("KELPA_OCR_ENGINE", "local");
    EXPECT_EQ(seen_by_engine()["KELPA_OCR_ENGINE"], "local");

    // set_engine_mode "auto": the variable is removed, the engine stopped; the next
    // engine does not see it although the application inherited it.
    remove_engine_env("KELPA_OCR_ENGINE");
    EXPECT_EQ(seen_by_engine()["KELPA_OCR_ENGINE"], "local") << "the running engine keeps what it started with";
    stop_engine(*m_sidecar);
    auto env = seen_by_engine();
    EXPECT_FALSE(env.contains("KELPA_OCR_ENGINE")) << env.dump();
    EXPECT_EQ(std::getenv("KELPA_OCR_ENGINE"), std::string("inherited")) << "the process environment is never changed";

    set_engine_env("KELPA_OCR_ENGINE", "local");
    stop_engine(*m_sidecar);
    EXPECT_EQ(seen_by_engine()["KELPA_OCR_ENGINE"], "local");
}

TEST_F(EngineEnvTest, ValueLookUp)
{
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), "inherited");
    EXPECT_EQ(engine_env_value("KELPA_TEST_UNSET"), std::nullopt);
    EXPECT_EQ(engine_env_value("KELPA_TEST_NOT_UTF8"), std::nullopt);
    set_engine_env("KELPA_OCR_ENGINE", "local");
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), "local");
    remove_engine_env("KELPA_OCR_ENGINE");
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), std::nullopt);
    clear_engine_env("KELPA_OCR_ENGINE");
    EXPECT_EQ(engine_env_value("KELPA_OCR_ENGINE"), "inherited");
}

TEST_F(EngineEnvTest, EachNameAppearsOnce)
{
    set_engine_env("PYTHONIOENCODING", "latin-1");
    set_engine_env("KELPA_TEST_EXTRA", "a=b");
    auto entries = engine_environment();
    clear_engine_env("PYTHONIOENCODING");
    std::map<std::string, std::string> seen;
    for (auto const& entry : entries) {
        auto equals = entry.find('=');
        auto name = entry.substr(0, equals);
        EXPECT_FALSE(seen.contains(name)) << name;
        seen[name] = entry.substr(equals + 1);
    }
    EXPECT_EQ(seen["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(seen["PYTHONIOENCODING"], "latin-1") << "an explicit override comes last";
    EXPECT_EQ(seen["KELPA_TEST_EXTRA"], "a=b");
}

} // namespace
} // namespace kelpa
