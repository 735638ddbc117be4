// A Tibetan document through the whole pipeline: job creation (copy, page
// count), the worker's pick, rendering, and recognition page by page with every
// result stored in the job record; the real engine on /usr/bin/python3.
//
//   pipeline_bench [--pages 20] [--mode tibetan|books] [--input doc.pdf]
//                  [--max-pages N] [--json figures.json] [--engine DIR]
//
// Without --input a woodblock-style document of --pages pages is generated; --engine
// runs another engine folder (an older checkout's), by default the source tree's.
// Prints pages per minute, the sum of the engine's own times (measured inside the
// engine process, around each request's handler), what the back end adds on top,
// the cores kept busy (CPU time of the back end, the engine and every process
// the engine started, over the wall time), the bytes written to job.json, and the
// peak memory of the back end and of the engine with its processes. With --json
// the figures and every page's text are also written to a file, for
// bench/throughput_bench.py.

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"
#include "runner/runner.h"
#include "sidecar/engine_env.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <poll.h>
#include <time.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kelpa;

namespace {

struct Options {
    unsigned pages { 20 };
    OcrMode mode { OcrMode::Tibetan };
    std::string input;
    std::string json;
    unsigned max_pages { 0 };
    std::string engine { KELPA_SOURCE_ROOT "/engine" };
};

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--pages" && std::atoi(value.c_str()) > 0)
            options.pages = static_cast<unsigned>(std::atoi(value.c_str()));
        else if (key == "--mode" && (value == "tibetan" || value == "books"))
            options.mode = value == "books" ? OcrMode::Books : OcrMode::Tibetan;
        else if (key == "--input")
            options.input = value;
        else if (key == "--json")
            options.json = value;
        else if (key == "--max-pages" && std::atoi(value.c_str()) >= 0)
            options.max_pages = static_cast<unsigned>(std::atoi(value.c_str()));
        else if (key == "--engine")
            options.engine = value;
        else
            return false;
    }
    return argc % 2 == 1;
}

struct EngineTimes {
    std::map<std::string, double> seconds;
    std::map<std::string, unsigned> calls;
    double total { 0 };
};

EngineTimes read_engine_times(const fs::path& file)
{
    EngineTimes times;
    auto text = read_file(file);
    if (!text)
        return times;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos)
            end = text->size();
        auto line = Json::parse(text->substr(start, end - start));
        std::string method = line["method"].is_string() ? line["method"].get<std::string>() : "?";
        double seconds = line["seconds"].get<double>();
        times.seconds[method] += seconds;
        times.calls[method] += 1;
        times.total += seconds;
        start = end + 1;
    }
    return times;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double own_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// CPU time of the calling thread, so that the bench's own threads are not
// counted as the back end's.
double thread_cpu_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double peak_resident_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// ---- The engine's process tree, read from /proc -----------------------------

struct ProcStat {
    int ppid { 0 };
    double cpu { 0 }; // own and reaped children's CPU time, in seconds
};

std::optional<ProcStat> read_proc_stat(int pid)
{
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    ProcStat stat;
    fields >> state >> stat.ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) // pgrp .. cmajflt
        fields >> skip;
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    stat.cpu = static_cast<double>(utime + stime + cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return stat;
}

// `root` and every process below it.
std::vector<int> process_tree(int root)
{
    std::map<int, std::vector<int>> children;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(dir)) {
            int pid = std::atoi(entry->d_name);
            if (pid <= 0)
                continue;
            if (auto stat = read_proc_stat(pid))
                children[stat->ppid].push_back(pid);
        }
        ::closedir(dir);
    }
    std::vector<int> tree { root };
    for (size_t i = 0; i < tree.size(); ++i) {
        for (int child : children[tree[i]])
            tree.push_back(child);
    }
    return tree;
}

// CPU seconds of the tree: each live process's own time and that of the
// children it has reaped (those are gone from /proc but counted by their parent).
double tree_cpu_seconds(int root)
{
    double total = 0;
    for (int pid : process_tree(root)) {
        if (auto stat = read_proc_stat(pid))
            total += stat->cpu;
    }
    return total;
}

// Proportional set size of a process in KiB (shared pages divided among their users).
double pss_kib(int pid)
{
    std::ifstream file(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("Pss:", 0) == 0)
            return std::atof(line.c_str() + 4);
    }
    return 0;
}

// Samples the memory of the engine and its processes until stopped.
class TreeSampler {
public:
    explicit TreeSampler(const Sidecar& engine)
        : m_engine(engine)
        , m_thread([this] { run(); })
    {
    }
    ~TreeSampler() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    double peak_mib() const { return m_peak_kib / 1024.0; }
    unsigned peak_processes() const { return m_peak_processes; }
    double cpu_seconds() const { return m_cpu; }

private:
    void run()
    {
        while (!m_stop) {
            m_cpu = thread_cpu_seconds();
            if (int pid = m_engine.pid(); pid > 0) {
                auto tree = process_tree(pid);
                double sum = 0;
                for (int member : tree)
                    sum += pss_kib(member);
                m_peak_kib = std::max(m_peak_kib, sum);
                m_peak_processes = std::max<unsigned>(m_peak_processes, static_cast<unsigned>(tree.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const Sidecar& m_engine;
    std::atomic<bool> m_stop { false };
    std::atomic<double> m_cpu { 0 };
    double m_peak_kib { 0 };
    unsigned m_peak_processes { 0 };
    std::thread m_thread;
};

// Adds up the size of every version of job.json put in place under the jobs
// folder (each write goes to a temporary file that is renamed over job.json).
class RecordWriteCounter {
public:
    explicit RecordWriteCounter(fs::path jobs_root)
        : m_root(std::move(jobs_root))
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            add_watch(m_root, IN_CREATE | IN_ONLYDIR);
        m_thread = std::thread([this] { run(); });
    }
    ~RecordWriteCounter() { stop(); }

    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        drain();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    uint64_t bytes() const { return m_bytes; }
    unsigned writes() const { return m_writes; }
    double cpu_seconds() const { return m_cpu; }

private:
    void add_watch(const fs::path& folder, uint32_t mask)
    {
        int wd = ::inotify_add_watch(m_fd, folder.c_str(), mask);
        if (wd >= 0)
            m_folders[wd] = folder;
    }

    void run()
    {
        while (!m_stop) {
            pollfd fds { m_fd, POLLIN, 0 };
            if (::poll(&fds, 1, 50) > 0)
                drain();
            m_cpu = thread_cpu_seconds();
        }
    }

    void drain()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t count = ::read(m_fd, buffer, sizeof buffer);
            if (count <= 0)
                return;
            for (char* at = buffer; at < buffer + count;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                auto folder = m_folders.find(event->wd);
                if (folder == m_folders.end() || event->len == 0)
                    continue;
                std::string name = event->name;
                if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR) && folder->second == m_root) {
                    // The temporary file's move too: the kernel merges identical events in a row.
                    add_watch(m_root / name, IN_MOVED_FROM | IN_MOVED_TO);
                } else if ((event->mask & IN_MOVED_TO) && name == "job.json") {
                    struct stat info {};
                    if (::stat((folder->second / name).c_str(), &info) == 0) {
                        m_bytes += static_cast<uint64_t>(info.st_size);
                        ++m_writes;
                    }
                }
            }
        }
    }

    fs::path m_root;
    int m_fd { -1 };
    std::map<int, fs::path> m_folders;
    std::atomic<bool> m_stop { false };
    std::atomic<uint64_t> m_bytes { 0 };
    std::atomic<unsigned> m_writes { 0 };
    std::atomic<double> m_cpu { 0 };
    std::thread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: pipeline_bench [--pages 20] [--mode tibetan|books] [--input doc.pdf] [--max-pages N] "
                   "[--json figures.json] [--engine DIR]\n",
            stderr);
        return 2;
    }
    ignore_sigpipe();
    set_log_filter("warn");

    std::string pattern = (fs::temp_directory_path() / "kelpa-pipeline-bench-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;
    fs::path engine_dir = root / "engine";
    fs::create_directories(engine_dir);
    fs::create_symlink(fs::path(KELPA_BENCH_DIR) / "pipeline_timing_engine.py", engine_dir / "worker.py");
    fs::path timings = root / "engine-times.jsonl";
    set_engine_env("KELPA_BENCH_ENGINE_DIR", fs::path(options.engine).native());
    set_engine_env("KELPA_BENCH_TIMINGS", timings.native());

    fs::path input = options.input;
    if (input.empty()) {
        input = root / "document.pdf";
        std::string make = fmt::format("/usr/bin/python3 {}/tests/runner/make_tibetan_inputs.py pecha-pdf {} {}",
            KELPA_SOURCE_ROOT, input.native(), options.pages);
        std::fprintf(stderr, "generating %u pages...\n", options.pages);
        if (std::system(make.c_str()) != 0) {
            std::fputs("could not generate the document (python3 with Pillow and PyMuPDF is needed)\n", stderr);
            return 1;
        }
    }
    fs::create_directories(root / "settings");
    if (options.max_pages > 0) {
        std::ofstream(root / "settings" / "settings.json") << fmt::format("{{\"maxPages\": {}}}", options.max_pages);
    }

    auto context = std::make_shared<RunnerContext>(RunnerContext {
        {
            .owner = "local",
            .jobs = std::make_shared<JobStore>(root / "jobs"),
            .engine = new_sidecar(engine_dir, "/usr/bin/python3"),
        },
        root / "settings",
    });
    fs::create_directories(root / "jobs");
    // The engine process starts before the clock: its start-up is paid once per run of the application.
    if (auto ping = sidecar_call(*context->engine, "ping", nullptr, std::chrono::seconds(60)); !ping) {
        std::fprintf(stderr, "engine: %s\n", ping.error().text().c_str());
        return 1;
    }
    fs::remove(timings);
    int engine_pid = context->engine->pid();

    RecordWriteCounter record_writes(root / "jobs");
    TreeSampler engine_memory(*context->engine);
    double engine_cpu_before = tree_cpu_seconds(engine_pid);
    double own_cpu_before = own_cpu_seconds();
    auto started = std::chrono::steady_clock::now();
    auto job = create_job(*context, input.filename().string(), input, SourceKind::Pdf, options.mode);
    if (!job) {
        std::fprintf(stderr, "create_job: %s\n", job.error().c_str());
        return 1;
    }
    pick_and_run_job(*context);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The engine's processes are still there: their CPU time is read before the engine stops.
    double engine_cpu = engine_pid == context->engine->pid() ? tree_cpu_seconds(engine_pid) - engine_cpu_before : -1;
    engine_memory.stop();
    record_writes.stop();
    // The bench's own threads (sampling /proc, counting writes) are not the back end's.
    double own_cpu = own_cpu_seconds() - own_cpu_before - engine_memory.cpu_seconds() - record_writes.cpu_seconds();

    auto record = load_job(*context->jobs, job->id, "local");
    stop_engine(*context->engine);
    auto engine = read_engine_times(timings);
    if (!record || record->state != JobState::Done) {
        std::fprintf(stderr, "the job did not finish: %s\n",
            record ? job_record_to_json(*record, JsonStyle::Compact).substr(0, 400).c_str() : "gone");
        return 1;
    }
    std::error_code ec;
    auto final_bytes = fs::file_size(root / "jobs" / record->id / "job.json", ec);
    unsigned pages = record->total_pages;

    double page_seconds = 0;
    for (auto const& method : { "layout.auto", "ocr.page", "ocr.document" }) {
        if (auto it = engine.seconds.find(method); it != engine.seconds.end())
            page_seconds += it->second;
    }
    std::printf("pipeline_bench: %u Tibetan pages, mode %s\n", pages, std::string(to_word(options.mode)).c_str());
    std::printf("  whole pipeline       %8.2f s   %6.1f pages/min  %5.2f pages/s\n", wall, pages * 60.0 / wall,
        pages / wall);
    std::printf("  pages done           %8u of %u\n", record->done_pages, pages);
    std::printf("  engine, per page sum %8.2f s   %6.1f pages/min (recognition requests alone)\n", page_seconds,
        page_seconds > 0 ? pages * 60.0 / page_seconds : 0.0);
    for (auto const& [method, seconds] : engine.seconds)
        std::printf("    %-18s %8.2f s in %u calls\n", method.c_str(), seconds, engine.calls[method]);
    std::printf("  engine, all requests %8.2f s\n", engine.total);
    std::printf("  back end on top      %8.2f s   (%.1f ms per page)\n", wall - engine.total,
        (wall - engine.total) * 1000.0 / pages);
    std::printf("  cores busy           %8.2f     (back end %.1f s, engine and its processes %.1f s CPU)\n",
        (own_cpu + engine_cpu) / wall, own_cpu, engine_cpu);
    std::printf("  job.json written     %8.1f MiB in %u writes; final record %.2f MiB (%.1fx)\n",
        record_writes.bytes() / 1048576.0, record_writes.writes(), final_bytes / 1048576.0,
        final_bytes ? static_cast<double>(record_writes.bytes()) / static_cast<double>(final_bytes) : 0.0);
    std::printf("  back end peak memory %8.1f MiB resident\n", peak_resident_mib());
    std::printf("  engine peak memory   %8.1f MiB proportional, all its processes (up to %u)\n",
        engine_memory.peak_mib(), engine_memory.peak_processes());
    if (record->error)
        std::printf("  job message          %s\n", record->error->c_str());

    if (!options.json.empty()) {
        Json texts = Json::array();
        Json states = Json::array();
        for (auto const& page : record->pages) {
            texts.push_back(page.text);
            states.push_back(std::string(to_word(page.state)));
        }
        Json figures {
            { "mode", std::string(to_word(options.mode)) },
            { "pages", pages },
            { "donePages", record->done_pages },
            { "seconds", wall },
            { "cpuBackEnd", own_cpu },
            { "cpuEngine", engine_cpu },
            { "recordBytesWritten", record_writes.bytes() },
            { "recordWrites", record_writes.writes() },
            { "recordFinalBytes", final_bytes },
            { "backEndPeakMiB", peak_resident_mib() },
            { "enginePeakMiB", engine_memory.peak_mib() },
            { "engineProcesses", engine_memory.peak_processes() },
            { "message", record->error ? Json(*record->error) : Json(nullptr) },
            { "raw", Json::parse(job_record_to_json(*record, JsonStyle::Compact)) },
            { "texts", texts },
            { "states", states },
        };
        figures["raw"].erase("pages");
        figures["raw"].erase("text");
        std::ofstream(options.json) << figures.dump();
    }

    fs::remove_all(root, ec);
    return 0;
}
