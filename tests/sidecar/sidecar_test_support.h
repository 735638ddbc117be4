#pragma once

#include "sidecar/sidecar.h"
#include "support/stand_in_engine.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace kelpa::testing {

inline constexpr char const* test_python = "/usr/bin/python3";

inline void write_text(const fs::path& path, std::string_view text)
{
    // create_directories does nothing when the folder exists; binary mode keeps the text byte for
    // byte.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline void write_script(const fs::path& path, std::string_view text)
{
    write_text(path, text);
    // A script without the execute bit cannot be started directly.
    fs::permissions(path, fs::perms::owner_all);
}

// An engine folder whose worker.py is the stand-in engine.
inline fs::path make_fake_engine_dir(const fs::path& parent)
{
    auto dir = parent / "engine";
    fs::create_directories(dir);
    fs::copy_file(stand_in_engine_script(), dir / "worker.py",
        fs::copy_options::overwrite_existing);
    return dir;
}

using Millis = std::chrono::milliseconds;

inline Millis elapsed_since(std::chrono::steady_clock::time_point start)
{
    // duration_cast truncates: 1.9 ms elapsed gives 1.
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
}

} // namespace kelpa::testing
