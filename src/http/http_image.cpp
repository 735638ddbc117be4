// POST /api/ocr: one Base64 image recognised at once, through a temporary file
// in the uploads folder and two engine calls (layout, then the page with it).

#include "http/http.h"

#include "base/ids.h"
#include "base/sync.h"
#include "base/text.h"
#include "jobs/jobs.h"
#include "sidecar/sidecar.h"

#include <fmt/format.h>

#include <array>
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

Result<void> read_field(OcrRequest& request, size_t field, const Json& value, const std::string& path)
{
    switch (field) {
    case 0:
        if (!value.is_string())
            return fail(path + ": invalid type: " + describe_value(value) + ", expected a string");
        request.base64 = value.get<std::string>();
        return {};
    case 1:
        request.options = value;
        return {};
    default:
        if (value.is_null())
            return {};
        if (!value.is_string())
            return fail(path + ": invalid type: " + describe_value(value) + ", expected a string");
        request.image = value.get<std::string>();
        return {};
    }
}

// Appends the UTF-8 sequence at `text[i]` unless it is Unicode white space;
// answers the sequence's length. Base64 is ASCII, so any other non-ASCII
// character is kept only to make the decoding fail.
size_t copy_unless_space(std::string_view text, size_t i, std::string& out)
{
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    length = std::min(length, text.size() - i);
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_space(c))
        out.append(text.substr(i, length));
    return length;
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

Result<OcrRequest> read_ocr_request(const JsonDocument& document)
{
    OcrRequest request;
    auto const& body = document.value;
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

std::optional<std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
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
                return std::nullopt;
            values[k] = base64_value(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        // "x=" followed by a data character was refused above; "==" needs both.
        if (padding == 1 && text[group + 2] == '=')
            return std::nullopt;
        // The bits that carry no data must be zero (canonical form).
        if (padding == 1 && (values[2] & 0x3) != 0)
            return std::nullopt;
        if (padding == 2 && (values[1] & 0xF) != 0)
            return std::nullopt;
        uint32_t bits = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out.push_back(static_cast<char>((bits >> 16) & 0xFF));
        if (padding < 2)
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

Result<std::string> decode_image_base64(const OcrRequest& request)
{
    std::string_view source;
    if (!request.base64.empty())
        source = request.base64;
    else if (request.image)
        source = *request.image;
    else
        return fail("缺少 base64 参数");

    // A data URL keeps only its payload: the text after the first comma, up to a second one.
    if (auto comma = source.find(','); comma != std::string_view::npos) {
        source = source.substr(comma + 1);
        source = source.substr(0, source.find(','));
    }
    std::string compact;
    compact.reserve(source.size());
    for (size_t i = 0; i < source.size();)
        i += copy_unless_space(source, i, compact);

    auto bytes = decode_base64_strict(compact);
    if (!bytes)
        return fail("base64 解码失败");
    return std::move(*bytes);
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

Json handle_ocr(const ApiState& state, const OcrRequest& request)
{
    auto started = Clock::now();
    double timestamp = seconds_since_epoch_ms();
    auto timed = [&](Json answer) {
        answer["time"] = std::chrono::duration<double>(Clock::now() - started).count();
        answer["timestamp"] = timestamp;
        return answer;
    };

    auto image = decode_image_base64(request);
    if (!image.ok())
        return timed(umi_failure(image.error()));

    auto temporary = state.uploads_dir / (new_record_id("ocr-") + ".img");
    std::error_code ec;
    fs::create_directories(state.uploads_dir, ec);
    if (ec)
        return umi_failure("无法准备临时目录：" + os_error_text(ec));
    if (auto written = write_file(temporary, *image); !written.ok())
        return umi_failure("无法写入临时文件：" + written.error());

    auto remove_temporary = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };

    Json layout_params = Json::object();
    layout_params["image"] = path_text(temporary);
    layout_params["pageIndex"] = 1;
    auto layout = sidecar_call(*state.engine, "layout.auto", std::move(layout_params), image_engine_timeout);
    if (!layout.ok()) {
        remove_temporary();
        return timed(umi_failure(layout.error().text()));
    }

    Json page_params = Json::object();
    page_params["image"] = path_text(temporary);
    page_params["layout"] = std::move(layout).value();
    page_params["pageIndex"] = 1;
    auto page = sidecar_call(*state.engine, "ocr.page", std::move(page_params), image_engine_timeout);
    remove_temporary();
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
