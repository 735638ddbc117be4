/*
 * Sends engine commands through sidecar_call under one shared time limit and turns each reply into
 * compact JSON text or an error sentence.
 */
#include "sidecar/engine_commands.h"

#include "sidecar/sidecar.h"

namespace kelpa {

namespace {

// Only the error's text is passed on, so callers can show a failure but not tell its kind.
Result<std::string> answer(Result<Json, SidecarError> reply)
{
    if (!reply)
        return fail(reply.error().text());
    return dump_compact(reply.value());
}

} // namespace

Result<std::string> engine_ping(Sidecar& sidecar)
{
    return answer(sidecar_call(sidecar, "ping", nullptr, engine_command_timeout));
}

Result<std::string> engine_status(Sidecar& sidecar)
{
    return answer(sidecar_call(sidecar, "ocr.status", nullptr, engine_command_timeout));
}

Result<std::string> engine_call(Sidecar& sidecar, std::string_view method, const Json& params)
{
    return answer(sidecar_call(sidecar, method, params, engine_command_timeout));
}

} // namespace kelpa
