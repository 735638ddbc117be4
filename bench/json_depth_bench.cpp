// Memory of the strict JSON reader on deeply nested input: for each depth, a
// child process builds a job record whose page `segmentation` is that many
// nested arrays, then reads it with `parse_job_record`; the parent reports the
// text's size, the child's peak resident memory added by the read, how long
// the read took and its outcome. Each child runs under an address-space limit
// (default 8 GiB), so that a reader whose memory grows with the square of the
// depth shows as "over the limit" instead of taking the machine's memory.
//
//   json_depth_bench [--limit-mib N] [depth...]     # default depths 500 16000 1000000

#include "jobs/job_record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kelpa;

namespace {

long peak_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string deep_record(size_t depth)
{
    std::string text = R"({"id":"job_00000000000000000000000000000001","owner":"local","name":"deep.pdf","kind":"pdf",)"
                       R"("mode":"tibetan","state":"done","createdAt":"2024-01-01T00:00:00Z",)"
                       R"("updatedAt":"2024-01-01T00:00:00Z","totalPages":1,"donePages":1,)"
                       R"("pages":[{"index":1,"state":"done","text":"","lines":null,"segmentation":)";
    text.append(depth, '[');
    text.append(depth, ']');
    text += R"(}],"text":"","error":null,"expiresAt":0})";
    return text;
}

// Runs in the child: writes "<peak KiB added> <milliseconds> <outcome>" to `out`.
[[noreturn]] void measure(size_t depth, int out)
{
    std::string text = deep_record(depth);
    long before = peak_kib();
    auto started = std::chrono::steady_clock::now();
    std::string outcome;
    try {
        auto record = parse_job_record(text);
        outcome = record.ok() ? "read" : "refused: " + record.error().substr(0, 80);
    } catch (std::bad_alloc const&) {
        outcome = "out of memory";
    }
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string line = std::to_string(peak_kib() - before) + " " + std::to_string(millis.count()) + " " + outcome;
    [[maybe_unused]] auto n = ::write(out, line.data(), line.size());
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long long limit_mib = 8192;
    std::vector<size_t> depths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--limit-mib" && i + 1 < argc)
            limit_mib = std::strtoull(argv[++i], nullptr, 10);
        else
            depths.push_back(std::strtoull(arg.c_str(), nullptr, 10));
    }
    if (depths.empty())
        depths = { 500, 16'000, 1'000'000 };

    std::printf("%-10s %12s %16s %10s  %s\n", "depth", "text bytes", "peak added MiB", "ms", "outcome");
    for (size_t depth : depths) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return 1;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            rlimit limit { limit_mib << 20, limit_mib << 20 };
            ::setrlimit(RLIMIT_AS, &limit);
            measure(depth, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::string answer;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
            answer.append(buffer, static_cast<size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        size_t text_bytes = deep_record(depth).size();
        if (answer.empty()) {
            std::printf("%-10zu %12zu %16s %10s  over the %llu MiB limit (child ended with status %d)\n", depth,
                text_bytes, "-", "-", limit_mib, status);
            continue;
        }
        long added_kib = std::strtol(answer.c_str(), nullptr, 10);
        auto space = answer.find(' ');
        auto second = answer.find(' ', space + 1);
        std::printf("%-10zu %12zu %16.1f %10s  %s\n", depth, text_bytes, static_cast<double>(added_kib) / 1024.0,
            answer.substr(space + 1, second - space - 1).c_str(), answer.substr(second + 1).c_str());
    }
    return 0;
}
