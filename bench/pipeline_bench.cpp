// A generated Tibetan document through the whole pipeline: job creation (copy,
// page count), the worker's pick, rendering, and recognition page by page with
// every result written to job.json; the real engine on /usr/bin/python3.
//
//   pipeline_bench [--pages 20] [--mode tibetan|books]
//
// Prints pages per minute, the sum of the engine's own times (measured inside the
// engine process, around each request's handler), what the back end adds on top,
// and the back end's peak resident memory (the engine is a child process and is
// not counted).

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "jobs/job_lifecycle.h"
#include "jobs/jobs.h"
#include "runner/runner.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace kelpa;

namespace {

struct Options {
    unsigned pages { 20 };
    OcrMode mode { OcrMode::Tibetan };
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

double peak_resident_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: pipeline_bench [--pages 20] [--mode tibetan|books]\n", stderr);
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
    set_engine_env("KELPA_BENCH_ENGINE_DIR", fs::path(KELPA_SOURCE_ROOT "/engine").native());
    set_engine_env("KELPA_BENCH_TIMINGS", timings.native());

    fs::path input = root / "document.pdf";
    std::string make = fmt::format("/usr/bin/python3 {}/tests/runner/make_tibetan_inputs.py pecha-pdf {} {}",
        KELPA_SOURCE_ROOT, input.native(), options.pages);
    std::fprintf(stderr, "generating %u pages...\n", options.pages);
    if (std::system(make.c_str()) != 0) {
        std::fputs("could not generate the document (python3 with Pillow and PyMuPDF is needed)\n", stderr);
        return 1;
    }

    auto context = std::make_shared<RunnerContext>(RunnerContext {
        .owner = "local",
        .settings_dir = root / "settings",
        .jobs = std::make_shared<JobStore>(root / "jobs"),
        .engine = new_sidecar(engine_dir, "/usr/bin/python3"),
    });
    // The engine process starts before the clock: its start-up is paid once per run of the application.
    if (auto ping = sidecar_call(*context->engine, "ping", nullptr, std::chrono::seconds(60)); !ping) {
        std::fprintf(stderr, "engine: %s\n", ping.error().text().c_str());
        return 1;
    }
    fs::remove(timings);

    auto started = std::chrono::steady_clock::now();
    auto job = create_job(*context, "document.pdf", input, SourceKind::Pdf, options.mode);
    if (!job) {
        std::fprintf(stderr, "create_job: %s\n", job.error().c_str());
        return 1;
    }
    pick_and_run_job(*context);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto record = load_job(*context->jobs, job->id, "local");
    stop_engine(*context->engine);
    auto engine = read_engine_times(timings);
    if (!record || record->state != JobState::Done || record->done_pages != options.pages) {
        std::fprintf(stderr, "the job did not finish: %s\n",
            record ? job_record_to_json(*record, JsonStyle::Compact).substr(0, 400).c_str() : "gone");
        return 1;
    }

    double page_seconds = 0;
    for (auto const& method : { "layout.auto", "ocr.page", "ocr.document" }) {
        if (auto it = engine.seconds.find(method); it != engine.seconds.end())
            page_seconds += it->second;
    }
    std::printf("pipeline_bench: %u generated Tibetan pages, mode %s\n", options.pages,
        std::string(to_word(options.mode)).c_str());
    std::printf("  whole pipeline       %8.2f s   %6.1f pages/min\n", wall, options.pages * 60.0 / wall);
    std::printf("  engine, per page sum %8.2f s   %6.1f pages/min (recognition alone)\n", page_seconds,
        options.pages * 60.0 / page_seconds);
    for (auto const& [method, seconds] : engine.seconds)
        std::printf("    %-18s %8.2f s in %u calls\n", method.c_str(), seconds, engine.calls[method]);
    std::printf("  engine, all requests %8.2f s\n", engine.total);
    std::printf("  back end on top      %8.2f s   (%.1f ms per page)\n", wall - engine.total,
        (wall - engine.total) * 1000.0 / options.pages);
    std::printf("  back end peak memory %8.1f MiB resident\n", peak_resident_mib());

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
