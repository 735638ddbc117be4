#include "app/app_internal.h"

namespace kelpa {

void spawn_job_worker_placeholder(std::shared_ptr<RunnerContext>) { }

void spawn_http_api_placeholder(std::shared_ptr<const ApiState>, uint16_t) { }

Result<std::string> submit_job_placeholder(const AppState&, const std::string&, const std::optional<std::string>&,
    const std::optional<std::string>&)
{
    return fail(std::string("此版本尚不能提交任务"));
}

} // namespace kelpa
