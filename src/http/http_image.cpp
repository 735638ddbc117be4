// POST /api/ocr: one Base64 image recognised at once, through a temporary file
// in the uploads folder and two engine calls (layout, then the page with it).

#include "http/http.h"

#include "base/ids.h"
#include "base/sync.h"
#include "base/text.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>

namespace kelpa {

namespace {

constexpr std::chrono::milliseconds image_engine_timeout { 600'000 };
constexpr std::array<std::string_view, 3> ocr_request_fields { "base64", "options", "image" };

// How the JSON reader names a value it did not expect.
std::string describe_value(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
        return fmt::format("string {}", value.dump());
    case Json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

// Takes the field out of `value`: the image text is the body's bulk, and is not copied.
Result<void> read_field(OcrRequest& request, size_t field, Json& value, const std::string& path)
{
    switch (field) {
    case 0:
        if (!value.is_string())
            return fail(path + ": invalid type: " + describe_value(value) + ", expected a string");
        request.base64 = std::move(value.get_ref<std::string&>());
        return {};
    case 1:
        request.options = std::move(value);
        return {};
    default:
        if (value.is_null())
            return {};
        if (!value.is_string())
            return fail(path + ": invalid type: " + describe_value(value) + ", expected a string");
        request.image = std::move(value.get_ref<std::string&>());
        return {};
    }
}

// Runs its action once: at `run`, or when it goes out of scope.
template<class Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action)
        : m_action(std::move(action))
    {
    }
    ~ScopeExit() { run(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    void run()
    {
        if (std::exchange(m_armed, false))
            m_action();
    }

private:
    Action m_action;
    bool m_armed { true };
};

template<class Action>
ScopeExit<Action> make_scope_exit(Action action)
{
    return ScopeExit<Action>(std::move(action));
}

// Requests of this route in progress; the last one to end gives memory back.
std::atomic<int> images_in_progress { 0 };

// Drops every Unicode white space character from `text`, in place. Base64 is
// ASCII, so any other non-ASCII character is kept only to make the decoding fail.
void remove_unicode_space(std::string& text)
{
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        length = std::min(length, text.size() - i);
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_unicode_space(c)) {
            for (size_t k = 0; k < length; ++k)
                text[out++] = text[i + k];
        }
        i += length;
    }
    text.resize(out);
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

double seconds_since_epoch_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return millis > 0 ? static_cast<double>(millis) / 1000.0 : 0.0;
}

} // namespace

Result<OcrRequest> read_ocr_request(JsonDocument&& document)
{
    OcrRequest request;
    auto& body = document.value;
    if (body.is_object()) {
        auto const* root = body.get_ptr<const Json::object_t*>();
        for (auto const& duplicate : document.duplicates) {
            if (duplicate.object != root)
                continue;
            for (auto field : ocr_request_fields) {
                if (duplicate.key == field)
                    return fail(std::string(field) + ": duplicate field `" + std::string(field) + "`");
            }
        }
        for (size_t i = 0; i < ocr_request_fields.size(); ++i) {
            auto found = body.find(std::string(ocr_request_fields[i]));
            if (found != body.end())
                TRY_VOID(read_field(request, i, *found, std::string(ocr_request_fields[i])));
        }
        return request;
    }
    if (body.is_array()) {
        if (body.size() > ocr_request_fields.size())
            return fail(fmt::format("invalid length {}, expected at most 3 elements in sequence", body.size()));
        for (size_t i = 0; i < body.size(); ++i)
            TRY_VOID(read_field(request, i, body[i], fmt::format("[{}]", i)));
        return request;
    }
    return fail("invalid type: " + describe_value(body) + ", expected struct OcrRequest");
}

bool decode_base64_in_place(std::string& text)
{
    if (text.size() % 4 != 0)
        return false;
    // Three bytes out for every four in: the output never overtakes the input.
    size_t out = 0;
    for (size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        int values[4];
        size_t padding = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = text[group + k];
            if (c == '=' && last && k >= 2) {
                ++padding;
                values[k] = 0;
                continue;
            }
            // Data after padding, or padding anywhere else, is not Base64.
            if (padding > 0)
                return false;
            values[k] = base64_value(c);
            if (values[k] < 0)
                return false;
        }
        // "x=" followed by a data character was refused above; "==" needs both.
        if (padding == 1 && text[group + 2] == '=')
            return false;
        // The bits that carry no data must be zero (canonical form).
        if (padding == 1 && (values[2] & 0x3) != 0)
            return false;
        if (padding == 2 && (values[1] & 0xF) != 0)
            return false;
        uint32_t bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        text[out++] = static_cast<char>((bits >> 16) & 0xFF);
        if (padding < 2)
            text[out++] = static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1)
            text[out++] = static_cast<char>(bits & 0xFF);
    }
    text.resize(out);
    return true;
}

std::optional<std::string> decode_base64_strict(std::string_view text)
{
    std::string bytes(text);
    if (!decode_base64_in_place(bytes))
        return std::nullopt;
    return bytes;
}

Result<std::string> decode_image_base64(OcrRequest& request)
{
    std::string source;
    if (!request.base64.empty())
        source = std::move(request.base64);
    else if (request.image)
        source = std::move(*request.image);
    else
        return fail("缺少 base64 参数");

    // A data URL keeps only its payload: the text after the first comma, up to a second one.
    if (auto comma = source.find(','); comma != std::string::npos) {
        auto second = source.find(',', comma + 1);
        if (second != std::string::npos)
            source.resize(second);
        source.erase(0, comma + 1);
    }
    remove_unicode_space(source);
    if (!decode_base64_in_place(source))
        return fail("base64 解码失败");
    return source;
}

Json umi_text_items(const std::vector<const Json*>& lines)
{
    Json items = Json::array();
    for (auto const* line : lines) {
        auto bbox = line->value("bbox", Json());
        double x = bbox_number(bbox, "x"), y = bbox_number(bbox, "y"), w = bbox_number(bbox, "w"), h = bbox_number(bbox, "h");
        auto score = line->find("score");
        Json item = Json::object();
        item["box"] = Json::array({ Json::array({ x, y }), Json::array({ x + w, y }), Json::array({ x + w, y + h }),
            Json::array({ x, y + h }) });
        item["end"] = "\n";
        item["score"] = score != line->end() && score->is_number() ? score->get<double>() : 1.0;
        item["text"] = line->at("text");
        items.push_back(std::move(item));
    }
    return items;
}

Json handle_ocr(const ApiState& state, OcrRequest&& request)
{
    auto started = Clock::now();
    double timestamp = seconds_since_epoch_ms();
    auto timed = [&](Json answer) {
        answer["time"] = std::chrono::duration<double>(Clock::now() - started).count();
        answer["timestamp"] = timestamp;
        return answer;
    };
    // After a burst of large images the allocator keeps what they took; the
    // last request of the burst gives it back to the system.
    images_in_progress.fetch_add(1);
    auto give_back = make_scope_exit([] {
        if (images_in_progress.fetch_sub(1) == 1)
            ::malloc_trim(0);
    });

    auto image = decode_image_base64(request);
    if (!image.ok())
        return timed(umi_failure(image.error()));

    auto temporary = state.uploads_dir / (new_record_id("ocr-") + ".img");
    std::error_code ec;
    fs::create_directories(state.uploads_dir, ec);
    if (ec)
        return umi_failure("无法准备临时目录：" + os_error_text(ec));
    // The temporary file goes on every way out, a write that failed halfway (a full disk) included.
    auto remove_temporary = make_scope_exit([&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    });
    auto written = write_file(temporary, *image);
    // The image is on disk now; the wait for the engine holds no copy of it.
    std::string().swap(*image);
    if (!written.ok())
        return umi_failure("无法写入临时文件：" + written.error());

    Json layout_params = Json::object();
    layout_params["image"] = path_text(temporary);
    layout_params["pageIndex"] = 1;
    auto layout = sidecar_call(*state.engine, "layout.auto", std::move(layout_params), image_engine_timeout);
    if (!layout.ok())
        return timed(umi_failure(layout.error().text()));

    Json page_params = Json::object();
    page_params["image"] = path_text(temporary);
    page_params["layout"] = std::move(layout).value();
    page_params["pageIndex"] = 1;
    auto page = sidecar_call(*state.engine, "ocr.page", std::move(page_params), image_engine_timeout);
    remove_temporary.run();
    auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    auto answer = [&](Json envelope) {
        envelope["time"] = elapsed;
        envelope["timestamp"] = timestamp;
        return envelope;
    };
    if (!page.ok())
        return answer(umi_failure(page.error().text()));

    auto const& reply = page.value();
    static const Json no_lines = Json::array();
    auto const& lines = reply.is_object() && reply.contains("lines") ? reply["lines"] : no_lines;
    auto kept = lines_with_text(lines);
    if (kept.empty()) {
        Json envelope = Json::object();
        envelope["code"] = 101;
        envelope["data"] = "未识别到文本";
        return answer(std::move(envelope));
    }

    auto const& options = request.options;
    bool wants_text = options.is_object() && options.contains("data.format") && options["data.format"].is_string()
        && options["data.format"].get_ref<const std::string&>() == "text";
    if (wants_text) {
        auto text = reply.find("text");
        return answer(umi_success(text != reply.end() && text->is_string() ? *text : Json("")));
    }
    return answer(umi_success(umi_text_items(kept)));
}

} // namespace kelpa
