/*
 * Fetches the update manifest, downloads the matching package into memory, checks its SHA-256,
 * saves it, launches the installer and schedules the application's exit. install_update drives
 * these steps in order, and a failed step returns before the next begins, so nothing is written to
 * disk until the digest matches. PackageDownload collects the body through the HTTP handlers and
 * reports progress as it grows. The stop request is a process-wide atomic flag, cleared when an
 * install starts and consumed by the next piece to arrive.
 */
#include "update/update_internal.h"

#include "base/sync.h"
#include "base/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace kelpa {

namespace {

// The scale of the percent when the server does not announce the length.
constexpr uint64_t unannounced_scale_bytes = 125829120;
// Both caps stay below the 96 sent when verification starts, so the progress shown doesn't run
// backwards.
constexpr uint32_t announced_percent_cap = 92;
constexpr uint32_t unannounced_percent_cap = 90;

constexpr std::string_view downloading_hint = "正在下载安装包…";

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    // A wrapped sum would look small and slip under the size limit in piece(); clamping keeps it
    // at the largest value instead.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::optional<uint64_t> checked_multiply(uint64_t a, uint64_t b)
{
    // Dividing the maximum by `a` tests for overflow without causing it; the zero test comes first
    // to avoid a division by zero.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        return std::nullopt;
    return a * b;
}

std::array<uint8_t, 32> sha256_of(std::string_view bytes)
{
    std::array<uint8_t, 32> digest {};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Uppercase digits also end here, so callers must lowercase the text first, as
    // parse_manifest_sha256 does.
    return -1;
}

// One install's download: the package in memory and what the page was told.
struct PackageDownload {
    explicit PackageDownload(UpdateHost& update_host)
        : host(update_host)
    {
    }

    UpdateHost& host;
    // 0 means that no length was announced. head() refuses an announced length of 0, so the two
    // cases can't be confused.
    uint64_t expected { 0 };
    uint64_t received { 0 };
    std::string bytes;
    // Starts at 1 because install_update has already sent 1 before the request; only higher values
    // are worth an event.
    uint32_t last_percent { 1 };

    Result<void> head(const HttpHead& head)
    {
        if (!is_success_status(head.status))
            return fail("安装包下载失败 " + http_status_text(head.status));
        if (head.content_length) {
            if (*head.content_length == 0 || *head.content_length > largest_package_bytes)
                return fail(std::string("安装包大小异常，已拒绝下载"));
            expected = *head.content_length;
        }
        try {
            // Reserving up front avoids repeated regrowth of a large buffer. Without an announced
            // length this asks for 0 bytes and the string grows as pieces arrive.
            bytes.reserve(static_cast<size_t>(std::min(expected, largest_package_bytes)));
        } catch (std::bad_alloc const&) {
            return fail(std::string("安装包下载中断：内存不足"));
        }
        return {};
    }

    Result<void> piece(std::string_view data)
    {
        // Consumes a stop exactly once, even with a second install running.
        if (update_cancel_requested.exchange(false))
            return fail(std::string("已停止下载"));
        // The limit is tested before appending, so the buffer never holds more than
        // largest_package_bytes, whatever length the server announced or left out.
        uint64_t total = saturating_add(received, data.size());
        if (total > largest_package_bytes)
            return fail(std::string("安装包大小异常，已拒绝打开"));
        try {
            bytes.append(data);
        } catch (std::bad_alloc const&) {
            return fail(std::string("安装包下载中断：内存不足"));
        }
        received = total;
        uint32_t percent = download_percent(received, expected);
        // Many pieces fall on the same percent; sending only increases keeps the events to at most
        // one per step.
        if (percent > last_percent) {
            last_percent = percent;
            emit_update_progress(host, downloading_hint, percent);
        }
        return {};
    }
};

Result<void> save_package(const fs::path& folder, const std::string& file_name, std::string_view bytes)
{
    TRY_VOID(prepare_update_folder(folder));
    // Written beside its final name and renamed: a half-written package never
    // carries the name that is opened.
    std::string part_name = "." + file_name + ".part";
    auto written = write_file_atomic(folder, part_name, file_name, bytes);
    if (!written.ok()) {
        // The removal's own error is dropped so that the message below still gives the reason the
        // write failed.
        std::error_code ignored;
        fs::remove(folder / part_name, ignored);
        return fail("无法保存安装包：" + written.error());
    }
    return {};
}

} // namespace

// Looked at only as pieces arrive: a stop asked after the last piece no longer prevents
// verification or the launch.
std::atomic<bool> update_cancel_requested { false };

uint32_t download_percent(uint64_t received, uint64_t expected)
{
    if (expected > 0) {
        // Multiplying first keeps the fraction that integer division would lose: 50 of 200 bytes
        // gives 4600 / 200 = 23, while 50 / 200 would already be 0. Receiving more than was
        // announced stays at 92.
        uint64_t product = checked_multiply(received, announced_percent_cap).value_or(std::numeric_limits<uint64_t>::max());
        return static_cast<uint32_t>(std::min<uint64_t>(product / expected, announced_percent_cap));
    }
    auto product = checked_multiply(received, unannounced_percent_cap);
    if (!product)
        return unannounced_percent_cap;
    // With no announced length the scale is a fixed size: 62914560 bytes give 62914560 * 90 /
    // 125829120 = 45, and from 125829120 bytes on the value stays at 90.
    return static_cast<uint32_t>(std::min<uint64_t>(*product / unannounced_scale_bytes, unannounced_percent_cap));
}

Result<std::array<uint8_t, 32>> parse_manifest_sha256(std::string_view text)
{
    std::string digits = ascii_lowercase(trim_unicode(text));
    // Exactly 64 digits make the indexing below valid, as the last round reads positions 62 and
    // 63. Each pair becomes one byte, so "1f" gives 1 * 16 + 15 = 31.
    if (digits.size() != 64)
        return fail(std::string("清单里的校验值无效"));
    std::array<uint8_t, 32> digest {};
    for (size_t i = 0; i < digest.size(); ++i) {
        int high = hex_value(digits[2 * i]);
        int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return fail(std::string("清单里的校验值无效"));
        digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return digest;
}

void emit_update_progress(UpdateHost& host, std::string_view hint, uint32_t percent)
{
    try {
        host.emit_event(update_progress_event, Json { { "hint", hint }, { "percent", percent } });
    } catch (...) {
        // The page misses one step of progress; the install goes on.
    }
}

Result<void> open_installer(const fs::path& package, PackageKind kind, const fs::path& temp_dir,
    const InstallerLaunch& launch)
{
    // Resolves symbolic links and ".." on both sides, so the prefix test compares real locations.
    // A path that can't be resolved is compared as given.
    auto resolved = [](const fs::path& path) {
        std::error_code error;
        fs::path canonical = fs::canonical(path, error);
        return error ? path : canonical;
    };
    fs::path folder = resolved(temp_dir / update_folder_name);
    fs::path target = resolved(package);
    if (!path_starts_with(target, folder) || same_path(target, folder))
        return fail(std::string("只安装刚刚核对过的安装包"));
    return launch(package, kind);
}

void exit_after_installer(std::shared_ptr<UpdateHost> host, std::chrono::milliseconds delay)
{
    // The task holds its own share of the host, which keeps it alive through the delay even if the
    // caller lets go.
    spawn_task([host = std::move(host), delay] {
        std::this_thread::sleep_for(delay);
        host->exit(0);
    });
}

InstallSetup default_install_setup()
{
    auto config = default_update_config();
    // Must come before `config` is moved into the setup below.
    auto manifest_url = update_manifest_url(config, update_url_from_environment());
    return InstallSetup {
        .config = std::move(config),
        .manifest_url = std::move(manifest_url),
        .temp_dir = system_temp_dir(),
        .launch = launch_installer,
    };
}

Result<std::string> install_update(const std::shared_ptr<UpdateHost>& host, const InstallSetup& setup)
{
    // A stop asked before this install started is forgotten.
    update_cancel_requested.store(false);
    if (!setup.manifest_url)
        return fail(std::string(update_not_configured_message));
    const std::string& manifest_url = *setup.manifest_url;
    emit_update_progress(*host, "正在读取更新清单…", 0);

    auto manifest = TRY(fetch_manifest(setup.config, manifest_url));
    auto check = build_update_check(manifest);
    if (!check.newer)
        return fail(std::string("没有需要安装的新版本"));
    // A newer version for other systems only: nothing here can be installed.
    auto package = check.available ? manifest.packages.find(update_target_name) : manifest.packages.end();
    if (package == manifest.packages.end())
        return fail(std::string("这个系统没有对应的安装包"));
    auto kind = package_kind(package->second.kind);
    if (!kind)
        return fail(std::string("这个系统没有对应的安装包"));
    // Digest, file name and address are all settled before the request, so a bad manifest entry
    // fails without a download. The same file name serves the address and the saved file.
    auto expected_digest = TRY(parse_manifest_sha256(package->second.sha256));
    auto file_name = TRY(installer_file_name(manifest.version, update_target_name, *kind));
    auto package_url_text = TRY(installer_download_url(setup.config, manifest_url, file_name));
    auto package_url = parse_update_url(package_url_text);
    if (!package_url.ok())
        return fail(std::string("安装包地址无效"));
    if (!is_allowed_update_url(setup.config, *package_url))
        return fail(std::string("安装包地址不在允许范围内"));
    emit_update_progress(*host, downloading_hint, 1);

    // The handlers capture this object by reference, so it has to outlive the request.
    PackageDownload download(*host);
    HttpHandlers handlers {
        .head = [&](const HttpHead& head) { return download.head(head); },
        .data = [&](std::string_view data) { return download.piece(data); },
    };
    auto exchange = update_http_get(setup.config, package_url->text, handlers);
    if (!exchange.ok()) {
        auto& failure = exchange.error();
        switch (failure.kind) {
        case HttpFailure::Kind::Build:
        case HttpFailure::Kind::Refused:
            return fail(std::move(failure.detail));
        case HttpFailure::Kind::Send:
            return fail("无法下载更新：" + failure.detail);
        case HttpFailure::Kind::Body:
            return fail("安装包下载中断：" + failure.detail);
        }
    }
    // Without an announced length, an empty body can end as a successful exchange. A body merely
    // shorter than announced is not caught here but by the digest.
    if (download.received == 0 || download.received > largest_package_bytes)
        return fail(std::string("安装包大小异常，已拒绝打开"));

    emit_update_progress(*host, "正在核对 SHA-256…", 96);
    if (sha256_of(download.bytes) != expected_digest)
        return fail(std::string("安装包校验失败，已拒绝打开"));
    emit_update_progress(*host, "校验通过，正在安装…", 100);

    fs::path folder = setup.temp_dir / update_folder_name;
    TRY_VOID(save_package(folder, file_name, download.bytes));
    // The buffer may be hundreds of megabytes; the file holds it from here on.
    std::string().swap(download.bytes);
    fs::path saved = folder / file_name;
    TRY_VOID(open_installer(saved, *kind, setup.temp_dir, setup.launch));
    // Reached only after the launch succeeded; on any earlier failure the application keeps
    // running and the caller gets the error.
    exit_after_installer(host, setup.exit_delay);
    return dump_compact(Json(path_text(saved)));
}

Result<std::string> install_update(const std::shared_ptr<UpdateHost>& host)
{
    return install_update(host, default_install_setup());
}

} // namespace kelpa
