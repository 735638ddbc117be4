#include "app/app_internal.h"

namespace kelpa {
} // namespace kelpa
