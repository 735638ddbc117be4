#pragma once

// The reply judge with what the bridge needs beyond the answer (internal to src/sidecar).

#include "sidecar/protocol.h"

namespace kelpa {

struct ReplyVerdict {
    Result<Json, SidecarError> answer;
    // The reply was well formed but answers another request.
    bool id_mismatch { false };
};

ReplyVerdict judge_reply_line(std::string_view line, uint64_t expected_id);

} // namespace kelpa
