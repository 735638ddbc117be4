#pragma once

#include <memory>
#include <string>

namespace kelpa {

class JobStore;
class Sidecar;

// What the job operations that ask the engine need (creation counts pages,
// cancellation may stop the engine). The job runner's context is one of these.
struct JobContext {
    // The profile string: the owner of every job this context creates or runs.
    std::string owner;
    std::shared_ptr<JobStore> jobs;
    std::shared_ptr<Sidecar> engine;
};

} // namespace kelpa
