#include "shell/shell_internal.h"

#include "base/ids.h"
#include "base/log.h"
#include "base/sync.h"
#include "shell/glyph_probe.h"

#include <cairo.h>
#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace kelpa {

// The self-test runs in the loaded page of a real window: it installs a recorder
// in front of the page's event entry, sends one event, then calls `app_info` over
// the bridge, loads every font face of the page, looks at the Tibetan text on
// screen and draws every Chinese and Tibetan character shown to see that a face
// has it. When all of that holds it saves a snapshot of the view.

namespace {

constexpr std::string_view self_test_event = "kelpa-self-test";
constexpr guint overall_timeout_seconds = 120;

// Runs in the page before the event is sent. Keeps the page's own entry working
// (also one the page sets later) and remembers the self-test event.
constexpr std::string_view recorder_script = R"JS(
(() => {
  let inner = window.__kelpaEvent;
  let notify;
  window.__kelpaSelfTestEvent = new Promise((resolve) => { notify = resolve; });
  Object.defineProperty(window, "__kelpaEvent", {
    configurable: true,
    get() {
      return (name, payload) => {
        if (name === "kelpa-self-test") notify(payload);
        if (typeof inner === "function") return inner(name, payload);
      };
    },
    set(value) { inner = value; },
  });
  return true;
})();
)JS";

// The body of an async function; its answer is JSON text of what it found. The
// glyph probe is put in front of it as `glyphProbe`.
constexpr std::string_view probe_script = R"JS(
const limit = (promise, ms, what) => Promise.race([promise,
  new Promise((_, reject) => setTimeout(() => reject(new Error(what + " did not finish in time")), ms))]);
const post = (request) => window.webkit.messageHandlers.kelpa.postMessage(JSON.stringify(request));
const report = { title: document.title };
report.appInfo = JSON.parse(await limit(post({ kind: "invoke", cmd: "app_info", args: {} }), 30000, "app_info"));
try {
  await post({ kind: "window.setTitle", title: "changed" });
  report.refusedUnknownKind = false;
} catch (error) {
  report.refusedUnknownKind = String(error.message || error);
}
await limit(document.fonts.ready, 30000, "document.fonts.ready");
report.fonts = await limit(Promise.all([...document.fonts].map((face) => face.load().then(
  () => ({ family: face.family, status: face.status }),
  (error) => ({ family: face.family, status: "error", error: String(error) })))), 30000, "font loading");
report.tibetanFontReady = report.fonts.filter((f) => /tibetan|uchen/i.test(f.family))
  .map((f) => document.fonts.check("16px " + f.family, "\u0F40\u0F0B"));
report.glyphs = await limit(glyphProbe(), 30000, "the glyph probe");
report.event = await limit(window.__kelpaSelfTestEvent, 10000, "the event");
report.tibetanText = [...document.querySelectorAll("body *")]
  .filter((element) => element.childElementCount === 0 && /[\u0F00-\u0FFF]/.test(element.textContent)
    && element.getClientRects().length > 0)
  .slice(0, 8)
  .map((element) => ({ text: element.textContent.trim().slice(0, 40), font: getComputedStyle(element).fontFamily }));
return JSON.stringify(report);
)JS";

struct SelfTest {
    MainWindow& window;
    std::shared_ptr<AppHandle> app;
    fs::path snapshot_path;
    std::function<void(int)> finish;
    std::string nonce { new_uuid_text() };
    guint timeout { 0 };
    bool done { false };

    void end(int code, std::string_view message)
    {
        if (done)
            return;
        done = true;
        if (timeout)
            g_source_remove(timeout);
        if (code == 0)
            log_info(shell_log_target, "自检通过", { field("snapshot", snapshot_path.string()) });
        else
            log_error(shell_log_target, "自检失败", { field("reason", message) });
        std::fprintf(stderr, "kelpa-ocr self-test: %s%s%s\n", code == 0 ? "passed" : "FAILED",
            message.empty() ? "" : ": ", std::string(message).c_str());
        // The test stays allocated until the process ends: calls into the page
        // that are still under way may answer after the verdict, and find it done.
        auto callback = std::move(finish);
        callback(code);
    }
};

bool is_tibetan_family(std::string_view family)
{
    return family.find("Tibetan") != std::string_view::npos || family.find("Uchen") != std::string_view::npos;
}

// The first family of a computed font-family list, without quotes.
std::string first_family(std::string_view list)
{
    auto family = list.substr(0, list.find(','));
    while (!family.empty() && (family.front() == ' ' || family.front() == '"' || family.front() == '\''))
        family.remove_prefix(1);
    while (!family.empty() && (family.back() == ' ' || family.back() == '"' || family.back() == '\''))
        family.remove_suffix(1);
    return std::string(family);
}

// The report comes from the page: read it without trusting its shape.
const Json& member(const Json& object, std::string_view key)
{
    static const Json none;
    if (!object.is_object())
        return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::string text_of(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The glyph probe's answer: every Chinese and Tibetan character on screen is drawn
// with a face that has it, and the interface's own script is among them.
std::string check_glyphs(const Json& glyphs, std::string_view locale)
{
    auto count = [&](std::string_view part, std::string_view script) -> std::optional<int64_t> {
        auto const& value = member(member(glyphs, part), script);
        return value.is_number_integer() ? std::optional(value.get<int64_t>()) : std::nullopt;
    };
    auto checked_han = count("checked", "han");
    auto checked_tibetan = count("checked", "tibetan");
    auto missing_han = count("missing", "han");
    auto missing_tibetan = count("missing", "tibetan");
    if (!member(glyphs, "references").is_boolean() || !checked_han || !checked_tibetan || !missing_han
        || !missing_tibetan)
        return fmt::format("the glyph probe answered {}", dump_compact(glyphs));
    if (!member(glyphs, "references").get<bool>())
        return "two unassigned characters were drawn differently, so missing glyphs cannot be told from drawn ones";
    if (*missing_han > 0 || *missing_tibetan > 0)
        return fmt::format("{} Chinese and {} Tibetan characters on screen are drawn as the missing-glyph box: no "
                           "installed face has them (Chinese needs a CJK face such as fonts-noto-cjk): {}",
            *missing_han, *missing_tibetan, dump_compact(member(glyphs, "examples")));
    if ((locale == "bo" ? *checked_tibetan : *checked_han) == 0)
        return fmt::format("the interface in locale {} shows no text of its own script to look at", locale);
    return {};
}

std::string check_report(const SelfTest& test, const Json& report)
{
    if (text_of(member(report, "title")) != product_name)
        return fmt::format("the page's title is {}", dump_compact(member(report, "title")));
    auto const& info = member(report, "appInfo");
    if (text_of(member(info, "version")) != app_version)
        return fmt::format("app_info answered {}", dump_compact(info));
    if (!member(report, "refusedUnknownKind").is_string())
        return "the bridge accepted a request kind it does not offer";
    auto const& fonts = member(report, "fonts");
    if (!fonts.is_array() || fonts.empty())
        return "the page declares no font faces";
    size_t tibetan_faces = 0;
    for (auto const& face : fonts) {
        if (text_of(member(face, "status")) != "loaded")
            return fmt::format("a font face did not load: {}", dump_compact(face));
        if (is_tibetan_family(text_of(member(face, "family"))))
            ++tibetan_faces;
    }
    if (tibetan_faces == 0)
        return fmt::format("no Tibetan font face among {}", dump_compact(fonts));
    auto const& ready = member(report, "tibetanFontReady");
    if (!ready.is_array() || ready.size() != tibetan_faces || std::count(ready.begin(), ready.end(), Json(true)) != static_cast<long>(tibetan_faces))
        return fmt::format("a Tibetan font face cannot render Tibetan letters: {}", dump_compact(ready));
    if (auto failure = check_glyphs(member(report, "glyphs"), text_of(member(info, "locale"))); !failure.empty())
        return failure;
    auto const& event = member(report, "event");
    if (text_of(member(event, "nonce")) != test.nonce)
        return fmt::format("the event arrived as {}", dump_compact(event));

    // In the Tibetan interface the labels on screen must be drawn with a Tibetan
    // face of the page, not with whatever the system falls back to.
    if (text_of(member(info, "locale")) == "bo") {
        auto const& texts = member(report, "tibetanText");
        if (!texts.is_array() || texts.empty())
            return "the Tibetan interface shows no Tibetan text";
        for (auto const& text : texts) {
            std::string first = first_family(text_of(member(text, "font")));
            bool tibetan_face = false;
            for (auto const& face : fonts)
                tibetan_face = tibetan_face || (text_of(member(face, "family")) == first && is_tibetan_family(first));
            if (!tibetan_face)
                return fmt::format("Tibetan text is drawn without a Tibetan face: {}", dump_compact(text));
        }
    }
    return {};
}

void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* test = static_cast<SelfTest*>(data);
    if (test->done)
        return;
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string message = fmt::format("no snapshot: {}", error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        test->end(1, message);
        return;
    }
    std::error_code ignored;
    if (test->snapshot_path.has_parent_path())
        fs::create_directories(test->snapshot_path.parent_path(), ignored);
    auto status = cairo_surface_write_to_png(surface, test->snapshot_path.c_str());
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        test->end(1, fmt::format("cannot write {}: {}", test->snapshot_path.string(), cairo_status_to_string(status)));
        return;
    }
    log_info(shell_log_target, "窗口快照", { field("width", width), field("height", height) });
    test->end(0, "");
}

gboolean take_snapshot(gpointer data)
{
    auto* test = static_cast<SelfTest*>(data);
    if (test->done)
        return G_SOURCE_REMOVE;
    if (!test->window.view()) {
        test->end(1, "the window closed");
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_get_snapshot(test->window.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr, snapshot_ready, test);
    return G_SOURCE_REMOVE;
}

void probe_done(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* test = static_cast<SelfTest*>(data);
    if (test->done)
        return;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = fmt::format("the page's probe failed: {}", error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        test->end(1, message);
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string report_text = text ? text : "";
    g_free(text);
    g_object_unref(value);

    log_info(shell_log_target, "自检结果", { field("report", report_text) });
    auto report = parse_json_strict(report_text);
    if (!report) {
        test->end(1, "the probe's report is not JSON: " + report.error());
        return;
    }
    if (auto failure = check_report(*test, report->value); !failure.empty()) {
        test->end(1, failure);
        return;
    }
    // Give the page a moment to finish painting what it just laid out.
    g_timeout_add(800, take_snapshot, test);
}

void recorder_installed(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* test = static_cast<SelfTest*>(data);
    if (test->done)
        return;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = fmt::format("cannot run script in the page: {}", error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        test->end(1, message);
        return;
    }
    g_object_unref(value);

    // The event takes the road of the back end's events: from a task thread
    // through the application handle.
    spawn_task([app = test->app, nonce = test->nonce] {
        app->emit_event(self_test_event, Json { { "nonce", nonce } });
    });
    std::string script = fmt::format("const glyphProbe = ({});\n{}", glyph_probe_script, probe_script);
    webkit_web_view_call_async_javascript_function(test->window.view(), script.data(),
        static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, probe_done, test);
}

gboolean timed_out(gpointer data)
{
    auto* test = static_cast<SelfTest*>(data);
    test->timeout = 0;
    test->end(1, fmt::format("nothing finished within {} seconds", overall_timeout_seconds));
    return G_SOURCE_REMOVE;
}

} // namespace

void start_self_test(MainWindow& window, std::shared_ptr<AppHandle> app, fs::path snapshot_path,
    std::function<void(int)> finish)
{
    auto* test = new SelfTest { window, std::move(app), std::move(snapshot_path), std::move(finish) };
    test->timeout = g_timeout_add_seconds(overall_timeout_seconds, timed_out, test);
    window.set_on_page_loaded([test] {
        // Runs once: the callback is released here, so only locals are used after it.
        SelfTest* self = test;
        self->window.set_on_page_loaded(nullptr);
        webkit_web_view_evaluate_javascript(self->window.view(), recorder_script.data(),
            static_cast<gssize>(recorder_script.size()), nullptr, nullptr, nullptr, recorder_installed, self);
    });
}

} // namespace kelpa
