#include "shell/instance_id.h"

#include <fmt/format.h>

#include <cstdint>

namespace kelpa {

namespace {

constexpr std::string_view application_id = "org.kelpa.ocr";

// 64-bit FNV-1a: the same path gives the same name in every build.
uint64_t fnv1a(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

std::string instance_id(const fs::path& data_dir, const fs::path& app_dir)
{
    if (same_path(data_dir, app_dir))
        return std::string(application_id);
    // "/a/b/" and "/a/./b" name the folder "/a/b" names.
    fs::path folder = data_dir.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path())
        folder = folder.parent_path();
    // An element of a bus name may not begin with a digit.
    return fmt::format("{}.Folder{:016x}", application_id, fnv1a(folder.native()));
}

} // namespace kelpa
