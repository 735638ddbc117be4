#pragma once

// Shared by the files of src/update; other folders include only update.h.

#include "update/update.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpa {

// The head of the answer that ends an exchange (redirects already followed).
struct HttpHead {
    long status { 0 };
    std::optional<uint64_t> content_length;
};

// What the caller does with an answer. An error from either handler ends the
// exchange at once; it comes back as `HttpFailure::Kind::Refused` with that text.
struct HttpHandlers {
    std::function<Result<void>(const HttpHead&)> head;
    // Called for each piece of the body, in arrival order; never empty.
    std::function<Result<void>(std::string_view)> data;
};

// Every `detail` is a sentence in the program's own words, with the library's
// text only where nothing more specific can be said.
struct HttpFailure {
    enum class Kind {
        // The client could not be set up.
        Build,
        // Nothing usable arrived: connection, name resolution, TLS, the time
        // limit before the head, or a refused redirect. `detail` is the text
        // the page sees after the caller's prefix.
        Send,
        // The body broke off or the time limit passed while it was read;
        // `detail` says which.
        Body,
        // A handler refused the answer; `detail` is its whole message.
        Refused,
    };
    Kind kind { Kind::Send };
    std::string detail;
};

// A fetched body as a checked manifest, or the sentence the page shows.
Result<Manifest> manifest_from_body(std::string_view body);

inline constexpr std::string_view http_builder_error = "无法准备网络连接";
inline constexpr std::string_view http_body_timeout = "超过了时限";
inline constexpr std::string_view http_body_broken = "服务器断开了连接";
inline constexpr std::string_view refused_redirect_message = "更新下载被重定向到了不允许的地址";

// GET `url` with the updater's client: one time limit over the whole exchange,
// at most one redirect and only to an allowed address, certificates verified,
// nothing sent of its own (no user agent, no cookies), proxies from the
// environment. Redirect answers never reach the handlers.
Result<void, HttpFailure> update_http_get(const UpdateConfig& config, const std::string& url, HttpHandlers& handlers);

// "404 Not Found"; "599 <unknown status code>" for codes without a standard phrase.
std::string http_status_text(long status);

bool is_success_status(long status);

// The download's percent after `received` bytes: up to 92 of the announced
// length `expected`, or, when none was announced (0), up to 90 on a 120 MiB scale.
uint32_t download_percent(uint64_t received, uint64_t expected);

// ---- Platform (update_platform_<platform>.cpp) ----------------------------

// The system's temporary folder (TMPDIR, else /tmp).
fs::path system_temp_dir();

// Creates the update folder with its missing parents and makes sure that only
// this user can put files into it; the error is "无法保存安装包：{}".
Result<void> prepare_update_folder(const fs::path& folder);

// Runs `argv` (argv[0] looked up in PATH) with this process's environment and
// waits for it to end: its exit code (-1 when a signal ended it), or the error
// number when it could not be started.
Result<int, int> run_and_wait(const std::vector<std::string>& argv);

// Runs the opener `argv` to its end. Errors: "无法打开安装包：{}" when it cannot
// be started, "无法打开安装包" when it ends other than with exit code 0.
Result<void> run_installer_opener(const std::vector<std::string>& argv);

// The command that installs a Debian package file as the administrator:
// pkexec (the desktop's consent dialog) running apt-get, which also installs
// what the package depends on.
std::vector<std::string> debian_install_command(const fs::path& package);
// Runs that command to its end; falls back to the desktop's opener when pkexec
// is missing or cannot ask for consent here. Refused consent and a failed
// installation are errors of their own.
Result<void> install_debian_package(const fs::path& package);

} // namespace kelpa
