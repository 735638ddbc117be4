/*
 * Builds page and job records in memory, and puts finished ones both on disk and into a store's
 * map, so a test can begin from a chosen job state.
 */
#pragma once

#include "base/files.h"
#include "jobs/jobs.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace kelpa::testing {

inline PageResult make_page(uint32_t index, JobState state, std::string text, Json lines = nullptr)
{
    PageResult page;
    page.index = index;
    page.state = state;
    page.text = std::move(text);
    page.lines = std::move(lines);
    return page;
}

// Both timestamps start equal, and pages and page counts are left for the caller to fill in.
inline JobRecord make_job(std::string id, JobState state, std::string created_at = "2024-05-01T08:30:00Z",
    std::string owner = "local")
{
    JobRecord record;
    record.id = std::move(id);
    record.owner = std::move(owner);
    record.name = "དཔེ་ཆ.pdf";
    record.state = state;
    record.created_at = created_at;
    record.updated_at = created_at;
    return record;
}

// A failed read gives a marker text, so a comparison fails visibly instead of reading an empty
// result.
inline std::string file_text(const fs::path& path)
{
    auto text = read_file(path);
    return text ? *text : std::string("<unreadable>");
}

// Puts records into a store's map directly, writing their `job.json` first, as
// job creation does.
inline void insert_saved(JobStore& store, JobRecord record)
{
    // Going on without the file would leave map and disk disagreeing.
    if (!save_job(store, record))
        std::abort();
    store.with_records([&](JobMap& records) { records.insert_or_assign(record.id, std::move(record)); });
}

} // namespace kelpa::testing
