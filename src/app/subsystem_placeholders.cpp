#include "app/app_internal.h"

namespace kelpa {

void spawn_http_api_placeholder(std::shared_ptr<const ApiState>, uint16_t) { }

} // namespace kelpa
