#pragma once

// The updater: the update manifest and the version check, the installer
// download with its progress events and stop, the SHA-256 check of the package
// and the hand-off to the installer.

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// ---- Constants ------------------------------------------------------------

// The build target this binary was made for: the key of its entry in the
// manifest's `packages`, which also names its package. A system without a
// package of its own has no key, so no manifest ever offers it an update.
#if defined(__linux__) && defined(__x86_64__)
inline constexpr std::string_view update_target_name = "x86_64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__aarch64__)
inline constexpr std::string_view update_target_name = "aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view update_target_name = "";
#endif
// Every address the updater talks to lies below this path.
inline constexpr std::string_view update_path_prefix = "/ocr/downloads/";
inline constexpr std::string_view update_manifest_file = "latest.json";
// The loopback address KELPA_OCR_UPDATE_URL may switch to.
inline constexpr std::string_view local_update_manifest_url = "http://127.0.0.1:3035/ocr/downloads/latest.json";
inline constexpr uint16_t local_update_port = 3035;
inline constexpr std::string_view update_url_variable = "KELPA_OCR_UPDATE_URL";
inline constexpr size_t longest_update_notes = 400;
inline constexpr std::chrono::seconds update_exchange_timeout { 120 };

inline constexpr std::string_view update_progress_event = "update-progress";
inline constexpr std::string_view update_folder_name = "kelpa-ocr-update";
// 400 MiB: the largest package accepted, announced or received.
inline constexpr uint64_t largest_package_bytes = 419430400;
inline constexpr std::chrono::seconds exit_after_installer_delay { 2 };

// What the user reads when this build has no update server.
inline constexpr std::string_view update_not_configured_message = "这个版本没有配置更新服务器";

// Where updates come from. The commands use `default_update_config()`; tests
// point the loopback address at their own port and shorten the time-out.
struct UpdateConfig {
    // The update server's host: the built-in manifest address is HTTPS on its
    // default port. Set at build time (KELPA_OCR_UPDATE_SERVER); empty when the
    // build has none, and then only the loopback test address is ever asked.
    std::string maker_host;
    uint16_t local_port { local_update_port };
    // One limit for a whole exchange, redirects included: from connecting to the
    // last byte of the body.
    std::chrono::milliseconds timeout { update_exchange_timeout };

    bool has_server() const { return !maker_host.empty(); }
    // "https://<maker host>/ocr/downloads/latest.json"; none without a server.
    std::optional<std::string> builtin_manifest_url() const;
    // "http://127.0.0.1:<local port>/ocr/downloads/latest.json"
    std::string local_manifest_url() const;
};

UpdateConfig default_update_config();

// ---- Versions and the manifest --------------------------------------------

struct VersionTriple {
    uint32_t major { 0 };
    uint32_t minor { 0 };
    uint32_t patch { 0 };
    auto operator<=>(const VersionTriple&) const = default;
};

// Three "."-separated parts, each an unsigned decimal with at most one leading
// "+", at most four characters, no leading "0" unless it is the whole part.
// None when the text breaks that rule (no trimming).
std::optional<VersionTriple> parse_version(std::string_view text);

// The kinds of package a manifest entry may name. An entry without a kind is
// the target's archive (the tar.gz of a Linux target), as manifests always had.
enum class PackageKind {
    // The target's archive: handed to the desktop's handler for its type.
    Archive,
    // A Debian package: installed by the system's package manager.
    Debian,
};

struct PackageFile {
    std::string sha256;
    // The entry's `kind` as written ("tar.gz", "deb"); empty when it names none.
    std::string kind;
};

// The kind an entry's `kind` text names: none for one this build cannot install.
std::optional<PackageKind> package_kind(std::string_view kind);

struct Manifest {
    std::string version;
    std::string notes;
    std::map<std::string, PackageFile, std::less<>> packages;
};

// Reads a manifest body: one JSON object (or an array of its values in field
// order) and only white space after it. Unknown keys are skipped; a key given
// twice in a record, a missing `version` or `packages`, or a value of the wrong
// type is refused. The error says what was wrong; the user never sees it.
Result<Manifest> parse_manifest(std::string_view body);

// The answer of `check_update`.
struct UpdateCheck {
    std::string current;
    std::string latest;
    bool available { false };
    std::string notes;
    // The manifest's version is newer than this build's, with or without a
    // package for this system.
    bool newer { false };
    // False when this build has no update server: nothing was asked.
    bool configured { true };
};

// `newer`: the manifest's version is newer than this build's; `available`:
// newer, and the manifest has a package of a kind this build installs for this
// build's target.
UpdateCheck build_update_check(const Manifest& manifest);
// The answer for a build without an update server.
UpdateCheck unconfigured_update_check();
// Compact JSON, keys in field order.
std::string update_check_to_json(const UpdateCheck& check);

// ---- Addresses --------------------------------------------------------------

// The manifest address: the loopback one when `variable` (the value of
// KELPA_OCR_UPDATE_URL) is exactly that address, else the built-in one; none
// when the build has no update server and the variable does not say so.
std::optional<std::string> update_manifest_url(const UpdateConfig& config, const std::optional<std::string>& variable);
// KELPA_OCR_UPDATE_URL as text; none when unset or not UTF-8. Read afresh each time.
std::optional<std::string> update_url_from_environment();

// An absolute http or https address as the URL parser normalised it: dot
// segments resolved, scheme in lower case, the scheme's default port dropped.
struct UpdateUrl {
    std::string text;
    std::string scheme;
    std::string host;
    std::optional<uint16_t> port;
    bool has_credentials { false };
    std::string path;
};

Result<UpdateUrl> parse_update_url(std::string_view text);
// True for the loopback test origin and the maker's HTTPS origin, without
// credentials, below "/ocr/downloads/" and with no ".." in the path (a
// percent-encoded dot counts as a dot).
bool is_allowed_update_url(const UpdateConfig& config, const UpdateUrl& url);

// ---- The version check ------------------------------------------------------

// Fetches and checks the manifest at `manifest_url` (one of the config's two
// addresses). The error is the sentence the page shows.
Result<Manifest> fetch_manifest(const UpdateConfig& config, const std::string& manifest_url);

// The command `check_update`: the JSON text of `UpdateCheck`, or the error
// sentence. Without a manifest address it asks nobody and answers that updates
// are not configured.
Result<std::string> check_update(const UpdateConfig& config, const std::optional<std::string>& manifest_url);
// With the built-in configuration and KELPA_OCR_UPDATE_URL read now.
Result<std::string> check_update();

// ---- Installation -----------------------------------------------------------

// The package's file name: "Kelpa-OCR-<version as written>-<target suffix>",
// the suffix by target and kind ("linux-x64.tar.gz", "linux-x64.deb").
Result<std::string> installer_file_name(std::string_view version, std::string_view target,
    PackageKind kind = PackageKind::Archive);
// The manifest address's origin, "/ocr/downloads/" and the file name.
Result<std::string> installer_download_url(const UpdateConfig& config, std::string_view manifest_url,
    std::string_view file_name);

// The digest text of a `PackageFile`: Unicode white space around it and upper
// case letters are accepted; anything but 64 hexadecimal digits is refused.
Result<std::array<uint8_t, 32>> parse_manifest_sha256(std::string_view text);

// What the updater needs of the program around it: the page that shows how an
// install goes, and the end of the program once the installer has the package.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // Sends the event `name` with `payload` to the page; never blocks on it.
    virtual void emit_event(std::string_view name, const Json& payload) = 0;
    // Ends the program with `code`.
    virtual void exit(int code) = 0;
};

// Set by the command `cancel_update` on the caller's thread; read by the
// installer download, which consumes it.
extern std::atomic<bool> update_cancel_requested;

// Emits "update-progress" {hint, percent} through `host`; a failure is ignored.
void emit_update_progress(UpdateHost& host, std::string_view hint, uint32_t percent);

// The platform's hand-off of a verified package to the system, waiting until it
// has ended. On Linux a Debian package is installed by the package manager with
// the administrator's consent (`pkexec apt-get install`, which asks for it in
// the desktop's own dialog); where that cannot run, and for an archive, the
// package goes to the desktop's handler for its type (`xdg-open`).
Result<void> launch_installer(const fs::path& package, PackageKind kind);
using InstallerLaunch = std::function<Result<void>(const fs::path&, PackageKind)>;

// Opens `package` with `launch`, but only when it lies inside the update folder
// of `temp_dir` once both are resolved (links and relative parts).
Result<void> open_installer(const fs::path& package, PackageKind kind, const fs::path& temp_dir,
    const InstallerLaunch& launch);

// Ends the program with exit code 0 after `delay`, on a task of its own.
void exit_after_installer(std::shared_ptr<UpdateHost> host, std::chrono::milliseconds delay);

// Everything `install_update` takes from its surroundings.
struct InstallSetup {
    UpdateConfig config;
    // One of the config's two manifest addresses; none when the build has no
    // update server and the loopback test address was not asked for.
    std::optional<std::string> manifest_url;
    // The system's temporary folder; the package goes into its update folder.
    fs::path temp_dir;
    InstallerLaunch launch;
    std::chrono::milliseconds exit_delay { exit_after_installer_delay };
};

// The built-in configuration, KELPA_OCR_UPDATE_URL read now, the system's
// temporary folder and `launch_installer`.
InstallSetup default_install_setup();

// The command `install_update`: fetches the manifest, downloads this build's package into
// memory with progress events, verifies its SHA-256 digest, saves it into the
// update folder, opens it and ends the application after the delay. Clears
// `update_cancel_requested` first; a stop set afterwards ends the download at
// its next piece. Answers the package's path as JSON text, or the error sentence.
Result<std::string> install_update(const std::shared_ptr<UpdateHost>& host, const InstallSetup& setup);
Result<std::string> install_update(const std::shared_ptr<UpdateHost>& host);

} // namespace kelpa
