/*
 * Turns a request into one line of JSON and a reply line into either its result or a SidecarError.
 * Both encoders share one builder and differ only in how they treat invalid UTF-8. Replies pass a
 * strict parse and a shape check before their id and then their `ok` flag are judged. No state is
 * kept between calls, so the caller supplies the id on both sides.
 */
#include "sidecar/protocol.h"

#include "sidecar/reply_judge.h"

#include "base/files.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace kelpa {

std::string SidecarError::text() const
{
    switch (kind) {
    case Kind::NotStarted:
        return "OCR 引擎进程未启动";
    case Kind::Exited:
        return "OCR 引擎进程已退出：" + detail;
    case Kind::Timeout:
        return "OCR 引擎响应超时";
    case Kind::Io:
        return "OCR 引擎通信失败：" + detail;
    case Kind::Engine:
        return message;
    case Kind::Protocol:
        return "OCR 引擎返回了无法解析的响应：" + detail;
    }
    // Reached only when `kind` holds a value outside the enumerators, since each of them returns
    // above.
    return "OCR 引擎返回了无法解析的响应：" + detail;
}

std::string interpreter_start_failure(std::string_view interpreter, int error_number)
{
    // ENOENT is answered with the install command; other errors, such as EACCES for a file that
    // may not be executed, are reported with the system's own text.
    if (error_number == ENOENT)
        return fmt::format("找不到 Python 解释器 {}。请安装识别引擎需要的软件包（{}），"
                           "或用环境变量 KELPA_OCR_PYTHON 指定一个解释器",
            interpreter, engine_install_command);
    return fmt::format("无法运行 Python 解释器 {}（{}）。请确认它能执行，或用环境变量 KELPA_OCR_PYTHON 指定另一个解释器",
        interpreter, os_error_text(error_number));
}

namespace {

void append_json(std::string& out, const Json& value, Json::error_handler_t handler)
{
    // Indent -1 gives compact output, and JSON escapes line feeds inside strings, so a value can't
    // break the one-request-per-line framing.
    out += value.dump(-1, ' ', false, handler);
}

// The envelope is built by hand, which fixes the key order. The method goes through Json to be
// quoted and escaped: id 7, method "ping" and null params give
// {"id":7,"method":"ping","params":null} and a line feed.
std::string encode(uint64_t id, std::string_view method, const Json& params, Json::error_handler_t handler)
{
    std::string out;
    out.reserve(128);
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"method\":";
    append_json(out, Json(std::string(method)), handler);
    out += ",\"params\":";
    append_json(out, params, handler);
    out += "}\n";
    return out;
}

// The keys each reply record knows; a repeat of one of them rejects the reply,
// a repeat of an unknown key does not.
constexpr std::array<std::string_view, 4> reply_keys { "id", "ok", "result", "error" };
constexpr std::array<std::string_view, 2> error_keys { "code", "message" };

// Parts of a reply (a page's lines and segmentation) are stored in the job
// record a level deeper than they arrive; the reply's own limit leaves room for
// that, so that every record written from a reply reads back.
constexpr size_t reply_depth_limit = json_depth_limit - 16;

template<size_t N>
Result<void> refuse_repeated_keys(const JsonDocument& document, const Json& object, std::string_view pointer,
    const std::array<std::string_view, N>& keys)
{
    // Duplicates are matched by the address of the object they occurred in, so `object` must be
    // the one inside `document`; a copy would match nothing.
    auto const* identity = object.get_ptr<const Json::object_t*>();
    for (auto const& duplicate : document.duplicates) {
        if (duplicate.object != identity)
            continue;
        for (auto key : keys) {
            if (duplicate.key == key)
                return fail(fmt::format("duplicate field `{}` at {}", key, pointer.empty() ? "/" : pointer));
        }
    }
    return {};
}

struct Reply {
    uint64_t id;
    bool ok;
    Json result;
    std::optional<std::pair<std::string, std::string>> error; // code, message
};

Result<Reply> parse_reply(std::string_view line)
{
    auto document = TRY(parse_json_strict(line, AllowBom::No, reply_depth_limit));
    RecordReader reader(document, document.value, "");
    if (!document.value.is_object())
        TRY_VOID(reader.check_object());
    TRY_VOID(refuse_repeated_keys(document, document.value, "", reply_keys));

    Reply reply;
    reply.id = TRY(reader.required_u64("id"));
    reply.ok = TRY(reader.required_bool("ok"));
    if (auto const* result = reader.find("result"))
        reply.result = *result;
    // An explicit null counts the same as an absent error. Any other value must be an object with
    // string `code` and `message`, even when `ok` is true.
    if (auto const* error = reader.find("error"); error && !error->is_null()) {
        RecordReader error_reader = reader.child("error", *error);
        if (!error->is_object())
            return fail(reader.invalid("error", "an object or null"));
        TRY_VOID(refuse_repeated_keys(document, *error, "/error", error_keys));
        auto code = TRY(error_reader.required_string("code"));
        auto message = TRY(error_reader.required_string("message"));
        reply.error = std::make_pair(std::move(code), std::move(message));
    }
    return reply;
}

} // namespace

std::string encode_request(uint64_t id, std::string_view method, const Json& params)
{
    return encode(id, method, params, Json::error_handler_t::replace);
}

Result<std::string, SidecarError> encode_request_checked(uint64_t id, std::string_view method, const Json& params)
{
    // The strict handler throws on invalid UTF-8; catching it here lets the caller get an error
    // value before anything has been written to the engine.
    try {
        return encode(id, method, params, Json::error_handler_t::strict);
    } catch (std::exception const& e) {
        return Result<std::string, SidecarError>::failure(SidecarError::protocol(e.what()));
    }
}

ReplyVerdict judge_reply_line(std::string_view line, uint64_t expected_id)
{
    using Answer = Result<Json, SidecarError>;
    auto parsed = parse_reply(line);
    if (!parsed)
        return { Answer::failure(SidecarError::protocol(fmt::format("{}: {}", parsed.error(), line))) };
    auto& reply = parsed.value();
    // The id is compared before `ok`, because another request's failure must not be reported as
    // this one's. Expecting 8 and reading 7 gives a Protocol error with id_mismatch set, on which
    // sidecar_call discards the process. A line that fails to parse leaves the flag false.
    if (reply.id != expected_id)
        return { Answer::failure(
                     SidecarError::protocol(fmt::format("响应 id 不匹配：期望 {}，实际 {}", expected_id, reply.id))),
            true };
    if (reply.ok)
        return { std::move(reply.result) };
    if (!reply.error)
        return { Answer::failure(
            SidecarError::engine(std::string(engine_error_unknown), "引擎返回了失败但没有错误信息")) };
    return { Answer::failure(SidecarError::engine(std::move(reply.error->first), std::move(reply.error->second))) };
}

Result<Json, SidecarError> judge_reply(std::string_view line, uint64_t expected_id)
{
    return judge_reply_line(line, expected_id).answer;
}

} // namespace kelpa
