// Round trips per second of "ping" through sidecar_call against an engine that
// answers at once, beside the same number of lines exchanged with that engine
// over a bare pipe loop (blocking write, blocking read, no judging).
//
//   sidecar_bench [round trips]      (default 20000)
//
// Both are measured three times, alternately, and the best of each is shown, so
// that a busy machine disturbs the comparison less.

#include "sidecar/sidecar.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines per second over a plain pipe pair to the engine started by hand.
double bare_pipe_loop(const std::string& python, const kelpa::fs::path& script, int round_trips)
{
    int to_engine[2];
    int from_engine[2];
    if (::pipe(to_engine) != 0 || ::pipe(from_engine) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_engine[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_engine[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string script_text = script.string();
    char* argv[] = { const_cast<char*>(python.c_str()), script_text.data(), nullptr };
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_engine[0]);
    ::close(from_engine[1]);
    if (error)
        return 0;

    auto exchange = [&](uint64_t id) {
        auto line = fmt::format("{{\"id\":{},\"method\":\"ping\",\"params\":null}}\n", id);
        if (::write(to_engine[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        char buffer[256];
        for (;;) {
            ssize_t count = ::read(from_engine[0], buffer, sizeof buffer);
            if (count <= 0)
                return false;
            if (buffer[count - 1] == '\n')
                return true;
        }
    };
    exchange(0); // the interpreter's start-up is not measured
    auto start = Clock::now();
    for (int i = 1; i <= round_trips; ++i) {
        if (!exchange(static_cast<uint64_t>(i)))
            return 0;
    }
    double elapsed = seconds_since(start);
    ::close(to_engine[1]);
    ::close(from_engine[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return round_trips / elapsed;
}

double through_sidecar(const std::string& python, const kelpa::fs::path& engine_dir, int round_trips)
{
    auto sidecar = kelpa::new_sidecar(engine_dir, python);
    auto timeout = std::chrono::milliseconds(10'000);
    if (!kelpa::sidecar_call(*sidecar, "ping", nullptr, timeout).ok()) // start-up not measured
        return 0;
    auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
        auto answer = kelpa::sidecar_call(*sidecar, "ping", nullptr, timeout);
        if (!answer.ok()) {
            std::fprintf(stderr, "ping failed: %s\n", answer.error().text().c_str());
            return 0;
        }
    }
    double elapsed = seconds_since(start);
    kelpa::stop_engine(*sidecar);
    return round_trips / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    kelpa::ignore_sigpipe();
    int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (round_trips <= 0)
        round_trips = 20000;
    std::string python = "/usr/bin/python3";

    // The bridge runs "worker.py" of an engine folder.
    auto engine_dir = kelpa::fs::temp_directory_path() / fmt::format("kelpa-sidecar-bench-{}", ::getpid());
    kelpa::fs::create_directories(engine_dir);
    kelpa::fs::copy_file(KELPA_SIDECAR_BENCH_ENGINE, engine_dir / "worker.py",
        kelpa::fs::copy_options::overwrite_existing);

    double bare = 0;
    double bridged = 0;
    for (int round = 0; round < 3; ++round) {
        bare = std::max(bare, bare_pipe_loop(python, engine_dir / "worker.py", round_trips));
        bridged = std::max(bridged, through_sidecar(python, engine_dir, round_trips));
    }
    kelpa::fs::remove_all(engine_dir);

    std::printf("round trips:            %d\n", round_trips);
    std::printf("bare pipe loop:         %.0f per second\n", bare);
    std::printf("sidecar_call(\"ping\"):   %.0f per second (%.1f%% of the bare loop)\n", bridged,
        bare > 0 ? 100.0 * bridged / bare : 0.0);
    return bare > 0 && bridged > 0 ? 0 : 1;
}
