#pragma once

#include "base/files.h"
#include "jobs/job_context.h"

namespace kelpa {

// What the job worker and the runner need: the job context and the folder
// whose `settings.json` gives the page limit. The application builds one at start.
struct RunnerContext : JobContext {
    // The per-user application folder.
    fs::path settings_dir;
};

} // namespace kelpa
