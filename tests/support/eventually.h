/*
 * Lets a test wait for something another thread or process brings about.
 */
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kelpa::testing {

// Polls `condition` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10'000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

} // namespace kelpa::testing
