/*
 * Runs whole update installs against a local test server and checks the error or saved file, the
 * progress events, the hand-off to an installer and the exit asked for. A test lets the server
 * offer a manifest and a package, calls install_update with the fixture's setup, and then reads
 * what RecordingApp and the launch callback noted. The stop flag `update_cancel_requested` belongs
 * to the whole process, so the fixture clears it around each test. Plain tests beside these call
 * the parts directly: percent scale, folder check, opener, Debian package, digest and names.
 */
#include "app/app.h"
#include "update/update_internal.h"
#include "update_test_server.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelpa {
namespace {

using namespace std::chrono_literals;
using testing::manifest_json;
using testing::manifest_path;
using testing::UpdateTestServer;

struct Progress {
    uint32_t percent;
    std::string hint;
    bool operator==(const Progress&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Progress& p) { return out << p.percent << " " << p.hint; }

// Records the events the page would receive and the exit the updater asks for.
// An application handle too, so that `cancel_update` can be dispatched to it.
class RecordingApp final : public AppHandle, public UpdateHost {
public:
    RecordingApp()
        : AppHandle(std::vector<std::string> {})
    {
    }

    // `at` throws when a key is missing, so an event must carry both percent and hint. The event
    // is stored before the optional throw, which is why a test can still count events that the
    // sender saw fail.
    void emit_event(std::string_view name, const Json& payload) override
    {
        std::lock_guard lock(m_mutex);
        m_names.emplace_back(name);
        m_events.push_back(Progress { payload.at("percent").get<uint32_t>(), payload.at("hint").get<std::string>() });
        m_changed.notify_all();
        if (throw_on_emit)
            throw std::runtime_error("the page is gone");
    }
    // Notes the code and leaves the test process running; a later call would overwrite it.
    void exit(int code) override
    {
        std::lock_guard lock(m_mutex);
        m_exit_code = code;
        m_changed.notify_all();
    }

    std::vector<Progress> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        return m_names;
    }
    bool wait_for_percent(uint32_t percent)
    {
        // Looks through all events so far, so one that came before the wait still counts; false
        // after 5 seconds without it.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] {
            return std::any_of(m_events.begin(), m_events.end(), [&](auto const& e) { return e.percent == percent; });
        });
    }
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        // Also used to show that no exit comes: an empty answer after the limit means none was
        // asked for in that time.
        m_changed.wait_for(lock, limit, [&] { return m_exit_code.has_value(); });
        return m_exit_code;
    }

    std::atomic<bool> throw_on_emit { false };

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
    std::vector<Progress> m_events;
    std::optional<int> m_exit_code;
};

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a becomes 0a. 32 bytes thus give the 64 digits of
    // a manifest entry.
    for (unsigned char c : digest)
        hex += fmt::format("{:02x}", c);
    return hex;
}

std::string package_bytes(size_t size)
{
    std::string bytes(size, '\0');
    // The pattern starts 7, 138, 18 and repeats only after 251 bytes, so a 500-byte piece saved at
    // the wrong offset changes the digest. A shorter package is the beginning of a longer one.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// This system's package: the Linux one of its processor.
const std::string package_name = "Kelpa-OCR-0.2.0-" + std::string(testing::linux_package_suffix);
const std::string package_path = "/ocr/downloads/" + package_name;
const std::string windows_package_path = "/ocr/downloads/Kelpa-OCR-0.2.0-windows-x64.zip";

// Serves `bytes` with its length announced, in pieces of `piece` bytes with a
// pause between them so that each arrives on its own.
testing::UpdateTestServer::Handler pieces(std::string bytes, size_t piece, std::chrono::milliseconds pause = 30ms)
{
    // The bytes are captured by value because the handler runs after this function has returned.
    // 1000 bytes in pieces of 500 are two writes, at offsets 0 and 500, and the last piece is cut
    // to what is left.
    return [bytes = std::move(bytes), piece, pause](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(bytes.size(), "application/zip",
            [bytes, piece, pause](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0)
                    std::this_thread::sleep_for(pause);
                size_t length = std::min(piece, bytes.size() - offset);
                return sink.write(bytes.data() + offset, length);
            });
    };
}

// The same without an announced length (chunked).
testing::UpdateTestServer::Handler chunks(std::string bytes, size_t piece, std::chrono::milliseconds pause = 30ms)
{
    return [bytes = std::move(bytes), piece, pause](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/zip", [bytes, piece, pause](size_t offset, httplib::DataSink& sink) {
            // With no length to count down, `done` has to end the body. Empty `bytes` arrive here
            // at offset 0 and give a body of nothing.
            if (offset >= bytes.size()) {
                sink.done();
                return true;
            }
            if (offset > 0)
                std::this_thread::sleep_for(pause);
            return sink.write(bytes.data() + offset, std::min(piece, bytes.size() - offset));
        });
    };
}

// Holds one server, one recording app and one temporary folder per test. By default no package is
// opened for real: `launch` notes the package and its kind and answers launch_result, unless a
// test puts another function in its place.
class InstallerDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kelpa-update-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        temp_dir = pattern;
        update_cancel_requested.store(false);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(temp_dir, ignored);
        // A test may end with the stop still set, and the flag outlives the fixture.
        update_cancel_requested.store(false);
    }

    InstallSetup setup()
    {
        // Built anew for each install. launch_result is read when `launch` runs, so a test can
        // change it between two installs. The 50 ms exit_delay sets the scale of the waits for an
        // exit: 100 or 200 ms to see that none comes, 3 s for one that must.
        return InstallSetup {
            .config = server.config(),
            .manifest_url = server.manifest_url(),
            .temp_dir = temp_dir,
            .launch = [this](const fs::path& package, PackageKind kind) -> Result<void> {
                std::lock_guard lock(launch_mutex);
                launched.push_back(package);
                launched_kinds.push_back(kind);
                return launch_result;
            },
            .exit_delay = 50ms,
        };
    }
    Result<std::string> install() { return install_update(app, setup()); }
    std::string error_of(const Result<std::string>& result) { return result.ok() ? "(answer " + *result + ")" : result.error(); }

    void offer(const std::string& bytes, std::string_view version = "0.2.0")
    {
        // This is the manifest alone: the package needs its own `server.on`, and serving other
        // bytes there is what makes the digest fail.
        server.serve(std::string(manifest_path), manifest_json(version, sha256_hex(bytes)));
    }
    fs::path saved_package() const { return temp_dir / "kelpa-ocr-update" / package_name; }

    UpdateTestServer server;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    fs::path temp_dir;
    std::mutex launch_mutex;
    std::vector<fs::path> launched;
    std::vector<PackageKind> launched_kinds;
    Result<void> launch_result {};
};

TEST_F(InstallerDownload, DownloadsVerifiesSavesOpensAndEnds)
{
    std::string bytes = package_bytes(1000);
    offer(bytes);
    server.on(package_path, pieces(bytes, 500));

    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The answer is JSON text, so the path stands in quotes.
    EXPECT_EQ(*answer, Json(saved_package().string()).dump());
    // The download takes the range up to 92: 500 of 1000 bytes give 500 * 92 / 1000 = 46, the full
    // 1000 give 92. 96 announces the digest check, and 100 comes only once it has passed.
    const std::vector<Progress> expected {
        { 0, "正在读取更新清单…" },
        { 1, "正在下载安装包…" },
        { 46, "正在下载安装包…" },
        { 92, "正在下载安装包…" },
        { 96, "正在核对 SHA-256…" },
        { 100, "校验通过，正在安装…" },
    };
    EXPECT_EQ(app->events(), expected);
    EXPECT_EQ(app->names(), std::vector<std::string>(expected.size(), "update-progress"));

    auto written = read_file(saved_package());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, bytes);
    struct stat folder {};
    ASSERT_EQ(::stat((temp_dir / "kelpa-ocr-update").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(launched, std::vector<fs::path> { saved_package() });
    EXPECT_EQ(app->wait_for_exit(3s), std::optional<int>(0));
}

// A manifest for several systems: this system's package is the one fetched,
// verified, saved and handed to the desktop's opener (a stand-in `xdg-open`
// found first in PATH, which notes what it was asked to open).
TEST_F(InstallerDownload, PicksThisSystemsPackageAndHandsItToTheDesktopOpener)
{
    const std::string bytes = package_bytes(1500);
    const std::string windows_bytes = package_bytes(700);
    Json manifest { { "version", "0.2.0" },
        { "packages",
            { { "x86_64-pc-windows-msvc", { { "sha256", sha256_hex(windows_bytes) } } },
                { std::string(testing::linux_target), { { "sha256", sha256_hex(bytes) } } },
                { "aarch64-apple-darwin", { { "sha256", sha256_hex(windows_bytes) } } } } } };
    server.serve(std::string(manifest_path), manifest.dump());
    server.on(package_path, pieces(bytes, 500));
    server.on(windows_package_path, pieces(windows_bytes, 700));

    fs::path bin = temp_dir / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.opened\"\n").ok());
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    testing::ScopedEnvironment environment;
    // Put in front, so that this xdg-open is found before a real one; the old PATH comes back when
    // `environment` ends.
    environment.set("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    auto with_opener = setup();
    with_opener.launch = launch_installer;
    auto answer = install_update(app, with_opener);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json(saved_package().string()).dump());
    EXPECT_TRUE(package_name.find("-linux-") != std::string::npos) << package_name;
    EXPECT_EQ(server.hits(package_path), 1);
    EXPECT_EQ(server.hits(windows_package_path), 0);
    EXPECT_EQ(*read_file(saved_package()), bytes);
    auto opened = read_file(bin / "xdg-open.opened");
    // Exactly one line: a second start, or a path split into two arguments, would add another.
    EXPECT_EQ(opened.ok() ? *opened : opened.error(), saved_package().string() + "\n");
    EXPECT_EQ(app->events().back(), (Progress { 100, "校验通过，正在安装…" }));
    EXPECT_EQ(app->wait_for_exit(3s), std::optional<int>(0));
}

// An entry that names the Debian package: the .deb of this system is fetched,
// verified and handed to the package installer, not to the desktop's opener; a
// kind this build cannot install is not offered at all.
TEST_F(InstallerDownload, TheEntrysKindPicksThePackageAndItsInstaller)
{
    const std::string bytes = package_bytes(1200);
    const std::string deb_name = "Kelpa-OCR-0.2.0-" + std::string(testing::debian_package_suffix);
    Json manifest { { "version", "0.2.0" },
        { "packages", { { std::string(testing::linux_target), { { "sha256", sha256_hex(bytes) }, { "kind", "deb" } } } } } };
    server.serve(std::string(manifest_path), manifest.dump());
    server.on("/ocr/downloads/" + deb_name, pieces(bytes, 600));

    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    fs::path saved = temp_dir / "kelpa-ocr-update" / deb_name;
    EXPECT_EQ(*answer, Json(saved.string()).dump());
    EXPECT_EQ(*read_file(saved), bytes);
    EXPECT_EQ(server.hits(package_path), 0);
    EXPECT_EQ(launched, std::vector<fs::path> { saved });
    EXPECT_EQ(launched_kinds, std::vector<PackageKind> { PackageKind::Debian });
    EXPECT_EQ(app->wait_for_exit(3s), std::optional<int>(0));

    // The digest stays valid, so the kind alone decides: the check answers, with nothing
    // available, and the install fails. `launched` still holds the one entry of the first install.
    manifest["packages"][std::string(testing::linux_target)]["kind"] = "rpm";
    server.serve(std::string(manifest_path), manifest.dump());
    auto check = check_update(server.config(), server.manifest_url());
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(Json::parse(*check)["available"], false);
    EXPECT_EQ(error_of(install()), "这个系统没有对应的安装包");
    EXPECT_EQ(launched.size(), 1u);
}

// A newer version whose manifest has packages for other systems only: the check
// names it without offering it, and an install fetches and opens nothing.
TEST_F(InstallerDownload, AManifestForOtherSystemsOnlyOffersNothing)
{
    const std::string windows_bytes = package_bytes(700);
    Json manifest { { "version", "0.2.0" },
        { "packages", { { "x86_64-pc-windows-msvc", { { "sha256", sha256_hex(windows_bytes) } } } } } };
    server.serve(std::string(manifest_path), manifest.dump());
    server.on(windows_package_path, pieces(windows_bytes, 700));

    auto check = check_update(server.config(), server.manifest_url());
    ASSERT_TRUE(check.ok()) << check.error();
    // `newer` compares versions alone, while `available` also needs a package for this system, so
    // the two differ here.
    EXPECT_EQ(*check, R"({"current":"0.1.9","latest":"0.2.0","available":false,"notes":"","newer":true,"configured":true})");

    EXPECT_EQ(error_of(install()), "这个系统没有对应的安装包");
    EXPECT_EQ(server.hits(windows_package_path), 0);
    EXPECT_EQ(server.hits(package_path), 0);
    EXPECT_FALSE(fs::exists(temp_dir / "kelpa-ocr-update"));
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(app->wait_for_exit(100ms), std::nullopt);
}

TEST_F(InstallerDownload, FailuresLeaveNothingOnDiskAndOpenNothing)
{
    const std::string bytes = package_bytes(1000);
    const std::string sha = sha256_hex(bytes);
    std::string tampered = bytes;
    // One flipped bit leaves the length as it was, so only the digest can tell the two apart.
    tampered[500] ^= 1;
    struct Case {
        std::string name;
        std::string manifest;
        testing::UpdateTestServer::Handler package;
        std::string error;
        bool verified_step; // the 96 event was sent
    };
    auto status = [](int code) {
        return [code](const httplib::Request&, httplib::Response& response) { response.status = code; };
    };
    // Announces `length` bytes but sends only `sent`: at the second call the provider answers
    // false, which breaks the body off before the announced end.
    auto announce = [](size_t length, std::string sent) {
        return [length, sent](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(length, "application/zip", [sent](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0)
                    return false;
                return sink.write(sent.data(), sent.size());
            });
        };
    };
    // 400 MiB is 400 * 1024 * 1024 = 419430400 bytes, so the two length rows sit one byte above
    // the limit and exactly on it. `verified_step` is true only for the tampered package, the one
    // row that gets as far as the digest. A version that is not newer is reported before a missing
    // package.
    const Case cases[] = {
        { "digest differs in one byte", manifest_json("0.2.0", sha), pieces(tampered, 500),
            "安装包校验失败，已拒绝打开", true },
        { "same version", manifest_json("0.1.9", sha), pieces(bytes, 500), "没有需要安装的新版本", false },
        { "older version", manifest_json("0.1.8", sha), pieces(bytes, 500), "没有需要安装的新版本", false },
        { "no package for this target", R"({"version":"0.2.0","packages":{"x86_64-apple-darwin":{"sha256":")" + sha + "\"}}}",
            pieces(bytes, 500), "这个系统没有对应的安装包", false },
        { "older, and no package for this target", R"({"version":"0.1.8","packages":{"x86_64-pc-windows-msvc":{"sha256":")" + sha + "\"}}}",
            pieces(bytes, 500), "没有需要安装的新版本", false },
        { "digest of 63 digits", manifest_json("0.2.0", sha.substr(1)), pieces(bytes, 500), "清单里的校验值无效", false },
        { "manifest missing", "", status(404), "更新清单返回 404 Not Found", false },
        { "package missing", manifest_json("0.2.0", sha), status(404), "安装包下载失败 404 Not Found", false },
        { "package answers 500", manifest_json("0.2.0", sha), status(503), "安装包下载失败 503 Service Unavailable", false },
        { "announced length 0", manifest_json("0.2.0", sha),
            [](const httplib::Request&, httplib::Response& response) { response.set_content("", "application/zip"); },
            "安装包大小异常，已拒绝下载", false },
        { "announced length above 400 MiB", manifest_json("0.2.0", sha), announce(419430401, bytes),
            "安装包大小异常，已拒绝下载", false },
        // 400 MiB exactly is accepted: the download starts and then breaks off.
        { "announced 400 MiB, body breaks off", manifest_json("0.2.0", sha), announce(419430400, bytes),
            "安装包下载中断：服务器断开了连接", false },
        { "empty body without length", manifest_json("0.2.0", sha), chunks("", 500), "安装包大小异常，已拒绝打开", false },
        { "redirect out of the download folder", manifest_json("0.2.0", sha),
            [this](const httplib::Request&, httplib::Response& response) {
                response.status = 302;
                response.set_header("Location", server.origin() + "/elsewhere/" + package_name);
            },
            "无法下载更新：更新下载被重定向到了不允许的地址", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<RecordingApp>();
        if (c.manifest.empty())
            server.on(std::string(manifest_path), nullptr);
        else
            server.serve(std::string(manifest_path), c.manifest);
        server.on(package_path, c.package);
        EXPECT_EQ(error_of(install()), c.error);
        auto events = app->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), (Progress { 0, "正在读取更新清单…" }));
        bool verified = std::any_of(events.begin(), events.end(), [](auto const& e) { return e.percent == 96; });
        EXPECT_EQ(verified, c.verified_step);
        EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](auto const& e) { return e.percent == 100; }));
        // temp_dir is shared by the cases, so a folder left by one would also fail the ones after
        // it.
        EXPECT_FALSE(fs::exists(temp_dir / "kelpa-ocr-update"));
    }
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(app->wait_for_exit(100ms), std::nullopt);
}

TEST_F(InstallerDownload, FollowsOneAllowedRedirectForThePackage)
{
    std::string bytes = package_bytes(3000);
    offer(bytes);
    // The target lies below the download folder, which the redirect rule permits; compare the
    // refused row with /elsewhere/ among the failures.
    server.redirect(package_path, "/ocr/downloads/mirror/" + package_name, 302);
    server.on("/ocr/downloads/mirror/" + package_name, pieces(bytes, 3000));
    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*read_file(saved_package()), bytes);
}

TEST_F(InstallerDownload, WithoutAnnouncedLengthThePercentFollowsTheFixedScale)
{
    // 4 MiB on the 120 MiB scale end at 3 percent. The first pieces give 0 or
    // 1 and send nothing; each whole percent above that is sent once.
    std::string bytes = package_bytes(4 * 1024 * 1024);
    offer(bytes);
    // 4 of 120 MiB give 4 * 90 / 120 = 3. 2 percent is reached at about 2.67 MiB, between the
    // server's writes at 2 and 4 MiB, so the expected list needs the client to report smaller
    // pieces than the server writes.
    server.on(package_path, chunks(bytes, 2 * 1024 * 1024, 50ms));
    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    std::vector<uint32_t> percents;
    for (auto const& e : app->events())
        percents.push_back(e.percent);
    EXPECT_EQ(percents, (std::vector<uint32_t> { 0, 1, 2, 3, 96, 100 }));
}

TEST(DownloadPercent, RisesToItsCapWithOrWithoutAnnouncedLength)
{
    constexpr uint64_t mib = 1024 * 1024;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t received;
        uint64_t expected;
        uint32_t percent;
    };
    // With a length the scale is received * 92 / expected, rounded down: 11 of 1000 is 1.01, so 1.
    // With 0, for no length, it is received * 90 / 120 MiB: 60 MiB gives 45. More bytes than
    // expected stay at the cap of 92 or 90. For `max` of 1 and for `max / 50` the product with the
    // factor no longer fits in 64 bits, and the cap must hold there too.
    const Case cases[] = {
        { 1, 1000, 0 },
        { 11, 1000, 1 },
        { 500, 1000, 46 },
        { 1000, 1000, 92 },
        { 2000, 1000, 92 },
        { max, 1, 92 },
        { 60 * mib, 0, 45 },
        { 120 * mib, 0, 90 },
        { 200 * mib, 0, 90 },
        { max / 50, 0, 90 },
        { 1, 0, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {}", c.received, c.expected));
        EXPECT_EQ(download_percent(c.received, c.expected), c.percent);
    }
}

TEST_F(InstallerDownload, AStopDuringTheDownloadEndsItAtTheNextPiece)
{
    std::string bytes = package_bytes(1000);
    offer(bytes);
    std::promise<void> go_on;
    // A shared future, because the handler's lambdas are copied and a plain future cannot be.
    auto resume = go_on.get_future().share();
    server.on(package_path, [bytes, resume](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(bytes.size(), "application/zip",
            [bytes, resume](size_t offset, size_t, httplib::DataSink& sink) {
                // Holds the second piece back until the stop is set. The 5 s limit lets the server
                // finish when an assertion ends the test before go_on is fulfilled.
                if (offset > 0)
                    resume.wait_for(5s);
                return sink.write(bytes.data() + offset, 500);
            });
    });
    auto table = build_command_table();
    ASSERT_TRUE(table.ok()) << table.error();

    // On its own thread, so the test can act while the download is under way; the future's
    // destructor waits for it if the test ends early.
    auto running = std::async(std::launch::async, [&] { return install(); });
    // 46 means the first 500 of 1000 bytes have arrived, so the stop falls inside the download.
    ASSERT_TRUE(app->wait_for_percent(46));
    std::optional<std::string> cancel_answer;
    dispatch_command(**table, app, "cancel_update", Json(), [&](bool ok, std::string text) {
        EXPECT_TRUE(ok);
        cancel_answer = std::move(text);
    });
    EXPECT_EQ(cancel_answer, std::optional<std::string>("null"));
    // This comes after the stop: the other way round, the second piece could get through first.
    go_on.set_value();

    EXPECT_EQ(error_of(running.get()), "已停止下载");
    EXPECT_FALSE(update_cancel_requested.load()) << "the stop is consumed by the install it ended";
    EXPECT_FALSE(fs::exists(temp_dir / "kelpa-ocr-update"));
    EXPECT_TRUE(launched.empty());
    EXPECT_EQ(app->events().back(), (Progress { 46, "正在下载安装包…" }));
}

TEST_F(InstallerDownload, AStopCountsFromTheInstallsStartToItsLastPiece)
{
    std::string bytes = package_bytes(1000);
    server.on(package_path, pieces(bytes, 500));

    // Asked before the install started: forgotten.
    offer(bytes);
    // install_update clears the flag as it starts, so this stop has no effect.
    update_cancel_requested.store(true);
    auto answer = install();
    EXPECT_TRUE(answer.ok()) << answer.error();

    // Asked while the manifest is read: the download stops at its first piece.
    auto manifest = manifest_json("0.2.0", sha256_hex(bytes));
    server.on(std::string(manifest_path), [manifest](const httplib::Request&, httplib::Response& response) {
        // Set by the server while the install waits for this answer, so it comes after the
        // clearing.
        update_cancel_requested.store(true);
        response.set_content(manifest, "application/json");
    });
    EXPECT_EQ(error_of(install()), "已停止下载");

    // Asked after the last piece: no effect on this install, kept for the next.
    offer(bytes);
    launch_result = Result<void>();
    auto setup_with_late_stop = setup();
    setup_with_late_stop.launch = [](const fs::path&, PackageKind) -> Result<void> {
        // The launch runs after the last look at the flag, so the stop stays set until TearDown
        // clears it.
        update_cancel_requested.store(true);
        return {};
    };
    answer = install_update(app, setup_with_late_stop);
    EXPECT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(update_cancel_requested.load());
}

TEST_F(InstallerDownload, AFailedHandOffKeepsTheFileAndTheNextInstallReplacesIt)
{
    std::string first = package_bytes(1000);
    offer(first);
    server.on(package_path, pieces(first, 1000));
    // The launch error is passed on as the install's own, the verified file stays, and no exit
    // follows.
    launch_result = Result<void>::failure("无法打开安装包");
    EXPECT_EQ(error_of(install()), "无法打开安装包");
    EXPECT_EQ(*read_file(saved_package()), first);
    EXPECT_EQ(app->wait_for_exit(200ms), std::nullopt);

    // Longer than the first and equal to it for 1000 bytes, so the comparison shows that the file
    // was replaced, neither kept nor appended to.
    std::string second = package_bytes(1200);
    offer(second);
    server.on(package_path, pieces(second, 1200));
    launch_result = Result<void>();
    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*read_file(saved_package()), second);
    EXPECT_EQ(launched.size(), 2u);
}

TEST_F(InstallerDownload, AnEventThatCannotBeSentDoesNotStopTheInstall)
{
    std::string bytes = package_bytes(1000);
    offer(bytes);
    server.on(package_path, pieces(bytes, 1000));
    app->throw_on_emit = true;
    auto answer = install();
    EXPECT_TRUE(answer.ok()) << answer.error();
    // 0, 1, 92, 96 and 100: the package comes in one piece, so the download adds a single step,
    // and each event is stored before the throw.
    EXPECT_EQ(app->events().size(), 5u);
}

TEST_F(InstallerDownload, TheVersionIsUsedAsWrittenInTheFileName)
{
    std::string bytes = package_bytes(1000);
    // The plus sign is accepted, the version counts as newer than 0.1.9, and the sign is carried
    // into both the download path and the saved name.
    offer(bytes, "+1.0.0");
    const std::string name = "Kelpa-OCR-+1.0.0-" + std::string(testing::linux_package_suffix);
    server.on("/ocr/downloads/" + name, pieces(bytes, 1000));
    auto answer = install();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json((temp_dir / "kelpa-ocr-update" / name).string()).dump());
}

TEST_F(InstallerDownload, AnUpdateFolderThatIsNotThisUsersOwnIsRefused)
{
    std::string bytes = package_bytes(1000);
    offer(bytes);
    server.on(package_path, pieces(bytes, 1000));
    fs::path folder = temp_dir / "kelpa-ocr-update";
    fs::path elsewhere = temp_dir / "elsewhere";
    fs::create_directories(elsewhere);

    // A link to a folder of the same user is still refused, with error 20, and nothing is written
    // through it.
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_EQ(error_of(install()), "无法保存安装包：Not a directory (os error 20)");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(folder);

    fs::create_directory(folder);
    // The folder is now a real one of this user, but 0777 lets others write to it; the mode alone
    // brings error 13.
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(error_of(install()), "无法保存安装包：Permission denied (os error 13)");
    EXPECT_FALSE(fs::exists(saved_package()));
    EXPECT_TRUE(launched.empty());
}

TEST(OpenInstaller, OpensOnlyWhatLiesInsideTheUpdateFolder)
{
    std::string pattern = (fs::temp_directory_path() / "kelpa-open-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path temp = pattern;
    fs::path folder = temp / "kelpa-ocr-update";
    fs::create_directories(folder);
    ASSERT_TRUE(write_file(folder / "p.zip", "x").ok());
    ASSERT_TRUE(write_file(temp / "outside.zip", "x").ok());
    // Its name lies inside the folder, its target outside, so the check has to resolve links.
    fs::create_symlink(temp / "outside.zip", folder / "link.zip");

    struct Case {
        fs::path package;
        bool opened;
    };
    // The rule is about place, not existence: a file not yet written passes, while `..` leading
    // out, a link leading out, the folder itself and a relative path are refused.
    const Case cases[] = {
        { folder / "p.zip", true },
        { folder / "." / "p.zip", true },
        { folder / "not-yet-written.zip", true },
        { temp / "outside.zip", false },
        { folder / ".." / "outside.zip", false },
        { folder / "link.zip", false },
        { folder, false },
        { "relative.zip", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.package.string());
        std::vector<fs::path> launched;
        auto result = open_installer(c.package, PackageKind::Archive, temp, [&](const fs::path& p, PackageKind) -> Result<void> {
            launched.push_back(p);
            return {};
        });
        if (c.opened) {
            EXPECT_TRUE(result.ok()) << result.error();
            // The path as given, not its resolved form.
            EXPECT_EQ(launched, std::vector<fs::path> { c.package });
        } else {
            EXPECT_EQ(result.ok() ? std::string("(opened)") : result.error(), "只安装刚刚核对过的安装包");
            EXPECT_TRUE(launched.empty());
        }
    }
    fs::remove_all(temp);
}

TEST(RunInstallerOpener, AnswersByTheOpenersExit)
{
    EXPECT_TRUE(run_installer_opener({ "true" }).ok());
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // An exit code other than 0, an end by signal ($$ is the shell itself), and a program that is
    // not there, given by path or looked up in PATH. Only the last two name the program.
    const Case cases[] = {
        { { "false" }, "无法打开安装包" },
        { { "sh", "-c", "kill -9 $$" }, "无法打开安装包" },
        { { "/nonexistent/kelpa-opener" }, "无法打开安装包：找不到 /nonexistent/kelpa-opener" },
        { { "kelpa-opener-that-is-nowhere" }, "无法打开安装包：找不到 kelpa-opener-that-is-nowhere" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.argv.front());
        auto result = run_installer_opener(c.argv);
        EXPECT_EQ(result.ok() ? std::string("(ok)") : result.error(), c.error);
    }
}

// The Debian package goes to apt-get through pkexec (stand-ins in PATH that note
// their arguments and answer with the exit code under test); without pkexec, or
// when it cannot ask for consent, the desktop's opener gets the package.
TEST(InstallDebianPackage, AnswersByPkexecsExitAndFallsBackToTheOpener)
{
    std::string pattern = (fs::temp_directory_path() / "kelpa-deb-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path bin = pattern;
    fs::path package = bin / "Kelpa-OCR-0.2.0-linux-x64.deb";
    // PATH will hold only this folder, which works because the script names /bin/sh in full and
    // printf and exit are built into the shell.
    auto stand_in = [&](std::string_view name, int code) {
        auto script = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\nexit {}\n", code);
        ASSERT_TRUE(write_file(bin / name, script).ok());
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    // Reads and deletes the notes, so each case sees its own; empty text means the program was not
    // started.
    auto noted = [&](std::string_view name) {
        auto text = read_file(bin / (std::string(name) + ".args"));
        fs::remove(bin / (std::string(name) + ".args"));
        return text.ok() ? *text : std::string();
    };
    testing::ScopedEnvironment environment;
    // Only the stand-ins: a real pkexec must not be asked.
    environment.set("PATH", bin.string());

    std::string apt = "/usr/bin/apt-get\ninstall\n-y\n" + package.string() + "\n";
    struct Case {
        std::optional<int> pkexec; // none: no pkexec at all
        std::string error;         // empty: installed
        bool opener;
    };
    // 0 means installed, 126 means consent was not given, and 100 stands for a failure whose code
    // is shown in the message. 127 and a missing pkexec lead to the opener, and its success then
    // counts as the result, so the error is empty.
    const Case cases[] = {
        { 0, "", false },
        { 126, "没有得到安装软件所需的授权，更新没有安装", false },
        { 100, "更新没有安装：软件包管理器报告了错误（退出码 100）", false },
        { 127, "", true },
        { std::nullopt, "", true },
    };
    stand_in("xdg-open", 0);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pkexec ? std::to_string(*c.pkexec) : "no pkexec");
        // Without this the last case would still find the pkexec of the one before; remove does
        // nothing when the file is missing, as in the first case.
        fs::remove(bin / "pkexec");
        if (c.pkexec)
            stand_in("pkexec", *c.pkexec);
        auto result = launch_installer(package, PackageKind::Debian);
        EXPECT_EQ(result.ok() ? std::string() : result.error(), c.error);
        EXPECT_EQ(noted("pkexec"), c.pkexec ? apt : "");
        EXPECT_EQ(noted("xdg-open"), c.opener ? package.string() + "\n" : "");
    }
    // An archive never reaches the package manager.
    stand_in("pkexec", 0);
    // A working pkexec is there again, so its empty notes show that it was passed over by choice
    // and not for want of it.
    EXPECT_TRUE(launch_installer(bin / "a.tar.gz", PackageKind::Archive).ok());
    EXPECT_EQ(noted("pkexec"), "");
    EXPECT_EQ(noted("xdg-open"), (bin / "a.tar.gz").string() + "\n");
    fs::remove_all(bin);
}

TEST(ParseManifestSha256, AcceptsCaseAndSurroundingSpaceOnly)
{
    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    for (std::string text : { digest, upper, " " + digest + "\n", "\u3000" + digest + "\t" }) {
        SCOPED_TRACE(text);
        auto parsed = parse_manifest_sha256(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        // The first and last pairs of digits, 9f and 08, show that the bytes keep the order of the
        // text.
        EXPECT_EQ((*parsed)[0], 0x9f);
        EXPECT_EQ((*parsed)[31], 0x08);
    }
    // 63 and 65 digits, a letter outside a to f, nothing, and a space in the middle; that last
    // text is still 64 characters long, so the length alone does not refuse it.
    for (std::string text : { digest.substr(1), digest + "0", "g" + digest.substr(1), std::string(), digest.substr(0, 32) + " " + digest.substr(33) }) {
        SCOPED_TRACE(text);
        auto parsed = parse_manifest_sha256(text);
        EXPECT_EQ(parsed.ok() ? std::string("(valid)") : parsed.error(), "清单里的校验值无效");
    }
}

TEST(InstallerNames, FileNameAndAddressFollowTheVersionAndOrigin)
{
    using enum PackageKind;
    struct Case {
        std::string_view target;
        PackageKind kind;
        std::string name;
    };
    const Case cases[] = {
        { "x86_64-unknown-linux-gnu", Archive, "Kelpa-OCR-0.2.0-linux-x64.tar.gz" },
        { "x86_64-unknown-linux-gnu", Debian, "Kelpa-OCR-0.2.0-linux-x64.deb" },
        { "aarch64-unknown-linux-gnu", Archive, "Kelpa-OCR-0.2.0-linux-aarch64.tar.gz" },
        { "aarch64-unknown-linux-gnu", Debian, "Kelpa-OCR-0.2.0-linux-aarch64.deb" },
        { "x86_64-pc-windows-msvc", Archive, "Kelpa-OCR-0.2.0-windows-x64.zip" },
        { "x86_64-pc-windows-msvc", Debian, "这个系统没有对应的安装包" },
        { "aarch64-apple-darwin", Archive, "Kelpa-OCR-0.2.0-aarch64.dmg" },
        { "x86_64-apple-darwin", Archive, "Kelpa-OCR-0.2.0-x64.dmg" },
        { "riscv64gc-unknown-linux-gnu", Archive, "这个系统没有对应的安装包" },
        { "", Archive, "这个系统没有对应的安装包" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto name = installer_file_name("0.2.0", c.target, c.kind);
        EXPECT_EQ(name.ok() ? *name : name.error(), c.name);
    }
    EXPECT_EQ(*installer_file_name("0.2.0", update_target_name), package_name);
    EXPECT_EQ(installer_file_name("0.2", "x86_64-unknown-linux-gnu").error(), "版本号无效");

    UpdateConfig config { .maker_host = "updates.kelpa.test", .local_port = 3035 };
    EXPECT_EQ(*installer_download_url(config, *config.builtin_manifest_url(), "a.zip"),
        "https://updates.kelpa.test/ocr/downloads/a.zip");
    EXPECT_EQ(*installer_download_url(config, config.local_manifest_url(), "a.zip"),
        "http://127.0.0.1:3035/ocr/downloads/a.zip");
    EXPECT_EQ(installer_download_url(config, "https://other.test/ocr/downloads/latest.json", "a.zip").error(),
        "更新地址不在允许范围内");
    // A name must stay one file in the folder: either slash is refused, and so are two dots in a
    // row, even in `..zip`, which climbs nowhere.
    for (std::string_view name : { "a/b.zip", "a\\b.zip", "..zip" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(installer_download_url(config, config.local_manifest_url(), name).error(), "安装包名称无效");
    }
}

} // namespace
} // namespace kelpa
