#pragma once

#include "base/files.h"

#include <memory>
#include <string>

namespace kelpa {

class JobStore;
class Sidecar;

// What the job worker and the runner need. The application builds one at start;
// the HTTP upload builds its own per upload (with an empty settings folder).
struct RunnerContext {
    // The profile string: the owner of every job this context creates or runs.
    std::string owner;
    // The per-user application folder, where `settings.json` gives the page limit.
    fs::path settings_dir;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<Sidecar> engine;
};

} // namespace kelpa
