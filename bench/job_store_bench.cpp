// Job store benchmark: opening a store of many finished jobs and listing them.
//
//   cmake --build <build dir> --target job_store_bench
//   <build dir>/bench/job_store_bench [--jobs 10000] [--pages 20] [--blocks 3] [--dir <empty folder>]
//
// Generates the jobs (each page with Tibetan text and its blocks, as the engine
// delivers them) into a fresh temporary folder (or --dir), then measures:
//   - open_job_store (list, read, strict parse and check of every job.json),
//   - list_jobs on the loaded store (summaries, sort, compact JSON),
//   - the peak resident memory of the process (getrusage),
//   - a plain nlohmann::json read and parse of the same files, for comparison.
// The generated folder is removed at the end unless --dir was given. The files
// were just written, so every read comes from the page cache.

#include "base/files.h"
#include "base/log.h"
#include "base/time.h"
#include "jobs/jobs.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace kelpa;
using BenchClock = std::chrono::steady_clock;

struct Options {
    int jobs { 10'000 };
    int pages { 20 };
    int blocks { 3 };
    std::string dir;
};

double seconds_since(BenchClock::time_point start)
{
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

double peak_rss_mib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // ru_maxrss is in KiB on Linux
}

std::string tibetan_line(int seed)
{
    static constexpr const char* syllables[] = { "བཀྲ་", "ཤིས་", "བདེ་", "ལེགས་", "སངས་", "རྒྱས་", "ཆོས་", "དགེ་", "འདུན་", "ལ་" };
    std::string line;
    for (int i = 0; i < 9; ++i)
        line += syllables[(seed + i * 7) % 10];
    line += "།";
    return line;
}

JobRecord make_record(int number, const Options& options)
{
    JobRecord record;
    record.id = new_job_id();
    record.owner = "local";
    record.name = "དཔེ་ཆ་" + std::to_string(number) + ".pdf";
    record.kind = SourceKind::Pdf;
    record.mode = OcrMode::Tibetan;
    record.state = JobState::Done;
    record.created_at = format_iso(1'700'000'000'000 + static_cast<int64_t>(number) * 1000);
    record.updated_at = record.created_at;
    record.total_pages = static_cast<uint32_t>(options.pages);
    for (int p = 1; p <= options.pages; ++p) {
        PageResult page;
        page.index = static_cast<uint32_t>(p);
        page.state = JobState::Done;
        page.lines = Json::array();
        for (int b = 0; b < options.blocks; ++b) {
            page.lines.push_back(Json {
                { "id", "b" + std::to_string(b + 1) },
                { "text", tibetan_line(number + p + b) },
                { "box", Json::array({ 40 + b * 10, 60 + b * 120, 1200, 160 + b * 120 }) },
                { "confidence", 0.93 },
            });
        }
        page.text = join_block_texts(page.lines);
        page.dimensions = PageDimensions { 1240.0, 1754.0 };
        record.pages.push_back(std::move(page));
    }
    recount_job_progress(record);
    return record;
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string value = argv[++i];
        if (arg == "--jobs")
            options.jobs = std::atoi(value.c_str());
        else if (arg == "--pages")
            options.pages = std::atoi(value.c_str());
        else if (arg == "--blocks")
            options.blocks = std::atoi(value.c_str());
        else if (arg == "--dir")
            options.dir = value;
        else
            return false;
    }
    return options.jobs > 0 && options.pages > 0 && options.blocks >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--jobs N] [--pages N] [--blocks N] [--dir FOLDER]\n", argv[0]);
        return 2;
    }
    // The store's own INFO events would only interleave with the figures.
    set_log_filter("warn");

    fs::path base;
    bool remove_after = options.dir.empty();
    if (remove_after) {
        std::string pattern = (fs::temp_directory_path() / "kelpa-job-store-bench-XXXXXX").native();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        base = pattern;
    } else {
        base = options.dir;
    }
    fs::path root = base / "jobs";
    fs::create_directories(root);

    auto start = BenchClock::now();
    uint64_t bytes = 0;
    for (int i = 0; i < options.jobs; ++i) {
        auto record = make_record(i, options);
        fs::create_directories(root / record.id);
        std::string text = job_record_to_json(record);
        bytes += text.size();
        if (!write_file(root / record.id / "job.json", text)) {
            std::fprintf(stderr, "cannot write %s\n", (root / record.id).c_str());
            return 1;
        }
    }
    double generate_s = seconds_since(start);
    double rss_before = peak_rss_mib();
    std::printf("generated   %d jobs x %d pages (%d blocks each), %.1f MiB of job.json in %.2f s\n", options.jobs,
        options.pages, options.blocks, static_cast<double>(bytes) / (1024.0 * 1024.0), generate_s);

    start = BenchClock::now();
    auto store = open_job_store(root, "local");
    double load_s = seconds_since(start);
    if (!store) {
        std::fprintf(stderr, "open_job_store: %s\n", store.error().text().c_str());
        return 1;
    }
    double rss_loaded = peak_rss_mib();
    size_t loaded = (*store)->with_records([](JobMap& records) { return records.size(); });

    constexpr int list_rounds = 10;
    double list_best = 1e9;
    double list_total = 0;
    size_t list_bytes = 0;
    for (int round = 0; round < list_rounds; ++round) {
        start = BenchClock::now();
        auto answer = list_jobs(**store, "local");
        double s = seconds_since(start);
        list_best = std::min(list_best, s);
        list_total += s;
        list_bytes = answer->size();
    }
    double rss_listed = peak_rss_mib();

    // The same files read and parsed plainly, one at a time and then dropped.
    start = BenchClock::now();
    size_t parsed = 0;
    for (auto const& entry : fs::directory_iterator(root)) {
        auto text = read_file(entry.path() / "job.json");
        if (!text)
            continue;
        auto value = nlohmann::json::parse(*text);
        parsed += value.is_object() ? 1 : 0;
    }
    double plain_s = seconds_since(start);

    std::printf("open        %zu jobs loaded in %.3f s (%.1f us per job, %.1f MiB/s)\n", loaded, load_s,
        load_s * 1e6 / static_cast<double>(loaded), static_cast<double>(bytes) / (1024.0 * 1024.0) / load_s);
    std::printf("list_jobs   %.2f ms best, %.2f ms mean of %d, answer %.1f KiB\n", list_best * 1e3,
        list_total * 1e3 / list_rounds, list_rounds, static_cast<double>(list_bytes) / 1024.0);
    std::printf("peak RSS    %.1f MiB after generating, %.1f MiB after open, %.1f MiB after list\n", rss_before,
        rss_loaded, rss_listed);
    std::printf("nlohmann    %zu files read and parsed (nlohmann::json::parse) in %.3f s (%.1f us per file)\n", parsed,
        plain_s, plain_s * 1e6 / static_cast<double>(parsed));

    if (remove_after) {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    return 0;
}
