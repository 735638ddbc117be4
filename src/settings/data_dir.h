#pragma once

#include "base/files.h"
#include "base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelpa {

// The file written and removed inside a candidate folder to prove it is writable.
inline constexpr std::string_view write_probe_name = ".kelpa-ocr-write-test";
// The environment variable that overrides the data directory at start.
inline constexpr std::string_view data_dir_env_name = "KELPA_OCR_DATA_DIR";

// The checks a data directory must pass before anything is created: not blank,
// absolute, not the root, not a system folder nor inside one. Answers the path.
Result<fs::path> check_data_dir_text(std::string_view text);
// The root and system-folder checks alone, for a path already absolute.
Result<void> check_data_dir_location(const fs::path& path);

// Checks a candidate folder and answers its canonical path: the checks above, on
// the text and again on the folder as the file system resolves it, then creates
// the folder, writes and removes the probe and resolves the canonical path.
Result<fs::path> validate_data_dir(std::string_view text);

// The active data directory for this start: KELPA_OCR_DATA_DIR, then the saved
// choice of `settings.json` in `app_dir`, then `app_dir` itself. Never fails;
// each unusable candidate is logged and passed over.
fs::path resolve_data_dir(const fs::path& app_dir);
// The same with the variable's value given (none: unset or not UTF-8).
fs::path resolve_data_dir(const fs::path& app_dir, const std::optional<std::string>& env_value);

// The application folder used when no per-user folder can be resolved:
// `kelpa-ocr-<uid>` under `temp_root`, created with mode 0700. A link in its
// place or a folder of another user is refused.
Result<fs::path> per_user_temp_app_dir(const fs::path& temp_root);

} // namespace kelpa
