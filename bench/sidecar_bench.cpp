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
#include <sys/resource.h>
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

// CPU time of the calling thread (user and system), in microseconds: the
// bridge's own cost, less disturbed by a busy machine than the wall clock.
double thread_cpu_micros()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

struct Figures {
    double per_second { 0 };
    double cpu_micros_per_trip { 0 };
};

Figures best_of(Figures a, Figures b)
{
    return { std::max(a.per_second, b.per_second),
        a.cpu_micros_per_trip == 0 ? b.cpu_micros_per_trip
        : b.cpu_micros_per_trip == 0 ? a.cpu_micros_per_trip
                                     : std::min(a.cpu_micros_per_trip, b.cpu_micros_per_trip) };
}

// Lines per second over a plain pipe pair to the engine started by hand.
Figures bare_pipe_loop(const std::string& python, const kelpa::fs::path& script, int round_trips)
{
    int to_engine[2];
    int from_engine[2];
    if (::pipe(to_engine) != 0 || ::pipe(from_engine) != 0)
        return {};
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
        return {};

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
    double cpu_start = thread_cpu_micros();
    for (int i = 1; i <= round_trips; ++i) {
        if (!exchange(static_cast<uint64_t>(i)))
            return {};
    }
    double cpu = thread_cpu_micros() - cpu_start;
    double elapsed = seconds_since(start);
    ::close(to_engine[1]);
    ::close(from_engine[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return { round_trips / elapsed, cpu / round_trips };
}

Figures through_sidecar(const std::string& python, const kelpa::fs::path& engine_dir, int round_trips)
{
    auto sidecar = kelpa::new_sidecar(engine_dir, python);
    auto timeout = std::chrono::milliseconds(10'000);
    if (!kelpa::sidecar_call(*sidecar, "ping", nullptr, timeout).ok()) // start-up not measured
        return {};
    auto start = Clock::now();
    double cpu_start = thread_cpu_micros();
    for (int i = 0; i < round_trips; ++i) {
        auto answer = kelpa::sidecar_call(*sidecar, "ping", nullptr, timeout);
        if (!answer.ok()) {
            std::fprintf(stderr, "ping failed: %s\n", answer.error().text().c_str());
            return {};
        }
    }
    double cpu = thread_cpu_micros() - cpu_start;
    double elapsed = seconds_since(start);
    kelpa::stop_engine(*sidecar);
    return { round_trips / elapsed, cpu / round_trips };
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

    Figures bare;
    Figures bridged;
    for (int round = 0; round < 3; ++round) {
        bare = best_of(bare, bare_pipe_loop(python, engine_dir / "worker.py", round_trips));
        bridged = best_of(bridged, through_sidecar(python, engine_dir, round_trips));
    }
    kelpa::fs::remove_all(engine_dir);

    std::printf("round trips:            %d\n", round_trips);
    std::printf("bare pipe loop:         %.0f per second, %.1f us CPU per round trip\n", bare.per_second,
        bare.cpu_micros_per_trip);
    std::printf("sidecar_call(\"ping\"):   %.0f per second, %.1f us CPU per round trip (%.1f%% of the bare loop's rate)\n",
        bridged.per_second, bridged.cpu_micros_per_trip,
        bare.per_second > 0 ? 100.0 * bridged.per_second / bare.per_second : 0.0);
    return bare.per_second > 0 && bridged.per_second > 0 ? 0 : 1;
}
