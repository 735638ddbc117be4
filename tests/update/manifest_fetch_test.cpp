/*
 * Exercises the updater end to end against a real HTTP server on the loopback interface: fetching
 * and checking a manifest, following redirects, time limits, proxies, and the check and install
 * commands built on top. Each test scripts the server's answers, runs the client and compares the
 * complete message or JSON, so a changed wording fails here too. Failures that must happen before
 * any traffic are proved by the server's request counts as well as by the error text. Several
 * tests change process-wide environment variables, and one needs a fixed port, so they should not
 * share a process with other tests running at the same time.
 */
#include "app/app.h"
#include "update/update_internal.h"
#include "update_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace kelpa {
namespace {

using namespace std::chrono_literals;
using testing::manifest_json;
using testing::manifest_path;
using testing::ScopedEnvironment;
using testing::UpdateTestServer;

// Folds both outcomes into one string so that a single EXPECT_EQ covers either. An unexpected
// success shows up in the failure output as, say, "(manifest 0.3.0)", and the redirect tests
// compare against that same form to assert success.
std::string error_of(const Result<Manifest>& result) { return result.ok() ? "(manifest " + result->version + ")" : result.error(); }

// GoogleTest builds a new fixture for each test, so handlers and hit counts start afresh every
// time. Within one test, setting a new answer for a path takes the place of the earlier one.
class ManifestFetch : public ::testing::Test {
protected:
    UpdateTestServer server;
    std::string manifest = std::string(manifest_path);

    Result<Manifest> fetch() { return fetch_manifest(server.config(), server.manifest_url()); }
};

TEST_F(ManifestFetch, ReadsAndChecksTheManifest)
{
    server.serve(manifest, manifest_json("0.2.0", std::string(64, 'a'), "新功能"));
    auto result = fetch();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->version, "0.2.0");
    EXPECT_EQ(result->notes, "新功能");

    // The body must be one JSON document and nothing more: a valid manifest with trailing text is
    // rejected as a whole. The next case parses as JSON but has a two-part version, which yields a
    // different error.
    server.serve(manifest, manifest_json("0.2.0") + "garbage");
    EXPECT_EQ(error_of(fetch()), "更新清单格式无效");
    server.serve(manifest, manifest_json("0.2"));
    EXPECT_EQ(error_of(fetch()), "更新清单的版本号无效");
}

TEST_F(ManifestFetch, CheckUpdateAnswersTheCheck)
{
    // 0.1.10 must count as newer than 0.1.9. Comparing the versions as text would get this wrong,
    // because "1" sorts before "9" in the last part. The running version 0.1.9 is written out in
    // the expected JSON here and in later tests, so raising it means editing them.
    server.serve(manifest, manifest_json("0.1.10", std::string(64, 'a'), "修正"));
    auto answer = check_update(server.config(), server.manifest_url());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"current":"0.1.9","latest":"0.1.10","available":true,"notes":"修正","newer":true,"configured":true})");

    server.serve(manifest, manifest_json("0.1.9"));
    answer = check_update(server.config(), server.manifest_url());
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"current":"0.1.9","latest":"0.1.9","available":false,"notes":"","newer":false,"configured":true})");

    // The body is well-formed JSON, yet the message comes from the status: a failing status is
    // reported before the content matters.
    server.serve(manifest, "{}", 500);
    answer = check_update(server.config(), server.manifest_url());
    EXPECT_EQ(answer.ok() ? *answer : answer.error(), "更新清单返回 500 Internal Server Error");
}

TEST_F(ManifestFetch, StatusOtherThanSuccessIsShownWithItsPhrase)
{
    struct Case {
        int status;
        std::string message;
    };
    // 304 lies in the 3xx range but is reported as a plain status, not handled as a redirect. 599
    // has no standard phrase, so the HTTP library's placeholder appears. 204 is a success, so it
    // passes the status check and then fails because its empty body is no manifest.
    const Case cases[] = {
        { 404, "更新清单返回 404 Not Found" },
        { 304, "更新清单返回 304 Not Modified" },
        { 599, "更新清单返回 599 <unknown status code>" },
        { 204, "更新清单格式无效" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // The handler holds a reference to the loop's case, which works because the fetch below
        // finishes within the same iteration and the next iteration installs a new handler.
        server.on(manifest, [&](const httplib::Request&, httplib::Response& response) { response.status = c.status; });
        EXPECT_EQ(error_of(fetch()), c.message);
    }
    // A redirect status without a target is an answer like any other.
    server.on(manifest, [](const httplib::Request&, httplib::Response& response) { response.status = 302; });
    EXPECT_EQ(error_of(fetch()), "更新清单返回 302 Found");
}

TEST_F(ManifestFetch, FollowsOneRedirectWithinTheAllowList)
{
    server.serve("/ocr/downloads/moved.json", manifest_json("0.3.0"));
    const std::string moved = server.origin() + "/ocr/downloads/moved.json";
    for (int status : { 301, 302, 303, 307, 308 }) {
        SCOPED_TRACE(status);
        server.redirect(manifest, moved, status);
        EXPECT_EQ(error_of(fetch()), "(manifest 0.3.0)");
    }
    // Relative targets are resolved before they are checked: "moved.json" against the manifest's
    // own directory, and "x/../moved.json" by removing the dot segments. Both end at
    // /ocr/downloads/moved.json.
    server.redirect(manifest, "moved.json");
    EXPECT_EQ(error_of(fetch()), "(manifest 0.3.0)");
    server.redirect(manifest, "/ocr/downloads/x/../moved.json");
    EXPECT_EQ(error_of(fetch()), "(manifest 0.3.0)");
}

TEST_F(ManifestFetch, RefusesASecondRedirectAndTargetsOutsideTheAllowList)
{
    const std::string refused = "无法读取更新清单：更新下载被重定向到了不允许的地址";
    server.serve("/elsewhere/latest.json", manifest_json("0.3.0"));
    server.serve("/ocr/downloads/final.json", manifest_json("0.3.0"));
    server.redirect("/ocr/downloads/second.json", server.origin() + "/ocr/downloads/final.json");
    const std::string port = std::to_string(server.port());
    const std::string targets[] = {
        server.origin() + "/ocr/downloads/second.json",
        server.origin() + "/elsewhere/latest.json",
        "/ocr/downloads/../elsewhere/latest.json",
        "http://localhost:" + port + "/ocr/downloads/final.json",
        "http://user@127.0.0.1:" + port + "/ocr/downloads/final.json",
        "http://127.0.0.1:" + std::to_string(server.port() + 1) + "/ocr/downloads/final.json",
        // plain HTTP to the maker's host
        "http://localhost/ocr/downloads/final.json",
        "file:///etc/passwd",
    };
    for (auto const& target : targets) {
        SCOPED_TRACE(target);
        server.redirect(manifest, target);
        EXPECT_EQ(error_of(fetch()), refused);
    }
    // Zero hits show that the refusal comes before the request is sent. The error text alone could
    // not tell that apart from fetching the target and discarding the answer.
    EXPECT_EQ(server.hits("/elsewhere/latest.json"), 0);
    EXPECT_EQ(server.hits("/ocr/downloads/final.json"), 0);
}

TEST_F(ManifestFetch, ARedirectToTheMakersHostIsFollowed)
{
    // Nothing listens on localhost:443, so the followed request fails to connect.
    server.redirect(manifest, "https://localhost/ocr/downloads/latest.json");
    // A connection error, in place of the refusal text, is the evidence that the target passed the
    // allow list. The host is named without a port because the address gives none.
    EXPECT_EQ(error_of(fetch()),
        "无法读取更新清单：连接不上服务器 localhost");
}

TEST(ManifestFetchFailures, ConnectionAndTimeLimitFailures)
{
    UpdateConfig config;
    std::string url;
    {
        // The inner scope destroys the server after its configuration and address are copied out,
        // leaving an address where nothing listens any more.
        UpdateTestServer gone;
        config = gone.config();
        url = gone.manifest_url();
    }
    EXPECT_EQ(error_of(fetch_manifest(config, url)),
        "无法读取更新清单：连接不上服务器 127.0.0.1:" + std::to_string(config.local_port));

    UpdateTestServer server;
    // Keeps the stalling handlers below waiting until the test is done with them. The shared
    // future can be copied into several handlers, and the final set_value() releases any that
    // still wait before the server is destroyed, so the test need not sit out their 5 s.
    std::promise<void> release;
    auto released = release.get_future().share();
    server.on(std::string(manifest_path), [released](const httplib::Request&, httplib::Response&) {
        released.wait_for(5s);
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(fetch_manifest(server.config(300ms), server.manifest_url())),
        "无法读取更新清单：服务器没有在时限内回应");
    // The bound sits between the client's 300 ms limit and the handler's 5 s wait, so it holds
    // only if the client gave up by itself, with slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // The limit covers the body too: a body that stalls ends as unreadable.
    server.on(std::string(manifest_path), [released](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [released](size_t offset, httplib::DataSink& sink) {
            // The first call sends the 11 bytes of an unfinished object, so the client already has
            // a success status and part of a body. The next call, at offset 11, stalls past the
            // 500 ms limit, which is why the result is a format error and not the time-limit
            // message above.
            if (offset == 0) {
                sink.write("{\"version\":", 11);
                return true;
            }
            released.wait_for(5s);
            return false;
        });
    });
    EXPECT_EQ(error_of(fetch_manifest(server.config(500ms), server.manifest_url())), "更新清单格式无效");
    release.set_value();
}

TEST(ManifestFetchProxy, HonoursTheHttpProxyVariableInEitherCase)
{
    UpdateTestServer proxy;
    UpdateConfig config;
    std::string url;
    {
        // Nothing listens at the update address itself: only the proxy answers.
        UpdateTestServer gone;
        config = gone.config();
        url = gone.manifest_url();
    }
    // A proxy is asked with the whole address as the request target.
    proxy.serve(url, manifest_json("0.3.0"));
    auto direct_failure = "无法读取更新清单：连接不上服务器 127.0.0.1:" + std::to_string(config.local_port);

    ScopedEnvironment environment;
    for (auto const* name : { "HTTP_PROXY", "http_proxy" }) {
        SCOPED_TRACE(name);
        // Every related variable is cleared first, including the one under test, so that only the
        // spelling set below can have an effect. REQUEST_METHOD is among them because HTTP clients
        // commonly ignore HTTP_PROXY when it is present, taking it as the sign of a CGI process.
        for (auto const* other : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                 "REQUEST_METHOD" })
            environment.set(other, std::nullopt);
        environment.set(name, proxy.origin());
        EXPECT_EQ(error_of(fetch_manifest(config, url)), "(manifest 0.3.0)");
        // The addresses that NO_PROXY names are reached directly.
        environment.set("NO_PROXY", "127.0.0.1");
        EXPECT_EQ(error_of(fetch_manifest(config, url)), direct_failure);
        environment.set("NO_PROXY", std::nullopt);
    }
    // One hit for each spelling: the fetches made with NO_PROXY set went straight to the dead
    // address and never reached the proxy.
    EXPECT_EQ(proxy.hits(url), 2);
}

// Collects the events the commands send through the application handle, and
// those the updater sends when it is called directly.
class EventLog final : public AppHandle, public UpdateHost {
public:
    EventLog()
        : AppHandle(std::vector<std::string> {})
    {
    }
    void emit_event(std::string_view name, const Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::string(name) + " " + payload.dump());
    }
    // The qualified name selects the base implementation; an unqualified call would recurse into
    // this override.
    void exit(int code) override { AppHandle::exit(code); }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Turns the callback-style dispatch into a blocking call. The callback refers to the local
// promise, which stays alive because get() waits for the reply, so a command must reply exactly
// once: without a reply the test hangs.
std::pair<bool, std::string> call(const CommandTable& table, const std::shared_ptr<AppHandle>& app, std::string_view name)
{
    std::promise<std::pair<bool, std::string>> replied;
    dispatch_command(table, app, name, Json(), [&](bool ok, std::string text) { replied.set_value({ ok, std::move(text) }); });
    return replied.get_future().get();
}

// The commands read KELPA_OCR_UPDATE_URL; only the loopback test address on its
// fixed port exercises that, so the test needs that port to be free.
TEST(UpdateCommands, RunAgainstTheLoopbackManifestWhenTheVariableSaysSo)
{
    UpdateTestServer server(local_update_port);
    if (!server.bound())
        GTEST_SKIP() << "port 3035 is in use";
    auto table = build_command_table();
    ASSERT_TRUE(table.ok()) << table.error();
    auto app = std::make_shared<EventLog>();
    ::setenv("KELPA_OCR_UPDATE_URL", std::string(local_update_manifest_url).c_str(), 1);

    server.serve(std::string(manifest_path), manifest_json("0.2.0", std::string(64, 'a'), "说明"));
    auto check = call(**table, app, "check_update");
    EXPECT_EQ(check,
        std::make_pair(true,
            std::string(R"({"current":"0.1.9","latest":"0.2.0","available":true,"notes":"说明","newer":true,"configured":true})")));

    // No newer version: the install ends before any download, after telling the
    // page through the handle that it reads the manifest.
    server.serve(std::string(manifest_path), manifest_json("0.1.9"));
    auto install = call(**table, app, "install_update");
    ::unsetenv("KELPA_OCR_UPDATE_URL");
    // The text is a JSON string, quotes included, because it passed through the command layer.
    // Calling install_update directly, as a later test does, gives the bare message.
    EXPECT_EQ(install, std::make_pair(false, std::string(R"("没有需要安装的新版本")")));
    EXPECT_EQ(app->events(), std::vector<std::string> { R"(update-progress {"hint":"正在读取更新清单…","percent":0})" });
}

// A build without an update server asks nobody. The witness stands in as the
// proxy of every scheme, so any request the updater sent would reach it.
TEST(UpdateWithoutServer, AsksNobodyAndSaysSo)
{
    UpdateTestServer witness;
    ScopedEnvironment environment;
    for (auto const* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        environment.set(name, witness.origin());
    for (auto const* name : { "no_proxy", "NO_PROXY", "REQUEST_METHOD", "KELPA_OCR_UPDATE_URL" })
        environment.set(name, std::nullopt);

    // What a build with a server asks does reach the witness.
    UpdateConfig with_server { .maker_host = "updates.kelpa.test", .local_port = 3035, .timeout = 5s };
    // A control for the rest of the test: an HTTPS request through a proxy begins with CONNECT, so
    // the witness must record one here. Without this proof, its later silence would mean nothing,
    // hence the ASSERT.
    EXPECT_FALSE(check_update(with_server, update_manifest_url(with_server, std::nullopt)).ok());
    ASSERT_EQ(witness.requests(), std::vector<std::string> { "CONNECT updates.kelpa.test:443" });

    const std::string unconfigured
        = R"({"current":"0.1.9","latest":"","available":false,"notes":"","newer":false,"configured":false})";
    UpdateConfig without_server { .maker_host = "", .local_port = 3035, .timeout = 5s };
    // With an empty maker host, neither an unset variable nor either of these addresses may
    // configure a server. The loopback one uses port 3036, one off from local_port 3035.
    const std::optional<std::string> variables[] = {
        std::nullopt,
        "https://updates.kelpa.test/ocr/downloads/latest.json",
        "http://127.0.0.1:3036/ocr/downloads/latest.json",
    };
    for (auto const& variable : variables) {
        SCOPED_TRACE(variable.value_or("(unset)"));
        auto url = update_manifest_url(without_server, variable);
        auto check = check_update(without_server, url);
        EXPECT_EQ(check.ok() ? *check : check.error(), unconfigured);

        auto app = std::make_shared<EventLog>();
        bool launched = false;
        InstallSetup setup {
            .config = without_server,
            .manifest_url = url,
            .temp_dir = fs::temp_directory_path(),
            .launch = [&](const fs::path&, PackageKind) -> Result<void> {
                launched = true;
                return {};
            },
        };
        auto install = install_update(app, setup);
        EXPECT_EQ(install.ok() ? *install : install.error(), "这个版本没有配置更新服务器");
        // No event at all, unlike the install with no newer version, which first announces that it
        // is reading the manifest. The missing server is therefore noticed before that step.
        EXPECT_TRUE(app->events().empty());
        EXPECT_FALSE(launched);
    }

    // The commands themselves, when this build was made without a server (the default).
    if (!default_update_config().has_server()) {
        auto table = build_command_table();
        ASSERT_TRUE(table.ok()) << table.error();
        auto app = std::make_shared<EventLog>();
        EXPECT_EQ(call(**table, app, "check_update"), std::make_pair(true, unconfigured));
        EXPECT_EQ(call(**table, app, "install_update"), std::make_pair(false, std::string(R"("这个版本没有配置更新服务器")")));
        EXPECT_TRUE(app->events().empty());
    }
    // The single request is the CONNECT from the control above, so none of the checks, installs or
    // commands since then sent anything through the proxy.
    EXPECT_EQ(witness.requests().size(), 1u);
}

} // namespace
} // namespace kelpa
