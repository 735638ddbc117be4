// The schemes and the command bridge in a real WebKit web view. Needs a display:
// CTest runs this under xvfb-run. Also the native file choosers, set up but not
// shown.

#include "jobs/jobs.h"
#include "shell/embedded_assets.h"
#include "shell/main_thread.h"
#include "shell/shell_internal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace kelpa;

namespace {

// Runs the GTK main loop until `done` is set, failing after ten seconds.
void run_until(const bool& done)
{
    // The monotonic clock keeps the limit right even if the system time is changed during the run.
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done && g_get_monotonic_time() < deadline) {
        // The iteration does not block, so the deadline is looked at even when no event arrives.
        // The short sleep keeps the idle loop from using a whole processor.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    // A failed ASSERT returns from this helper only; the calling function goes on with its next
    // statement.
    ASSERT_TRUE(done) << "the web view did not finish in time";
}

// What load() gathers about one main resource. The status stays 0 when the view has no such
// resource.
struct Loaded {
    bool failed { false };
    unsigned status { 0 };
    std::string mime_type;
    std::string body;
};

// The escaped bytes need a literal of their own: with the a of "a page image" directly after \xe0,
// the compiler would read one longer hex escape. The bytes are not valid UTF-8, so an equal body
// also shows that the image was not treated as text.
const std::string jpeg_bytes = std::string("\xff\xd8\xff\xe0", 4) + "a page image";

// Holds one web view with both schemes registered, over a job store that contains a single
// one-page job. SetUp leaves out the application state and the command bridge; a test adds them
// with register_state() and use_bridge(), which lets it also observe the time before the state
// exists.
class WebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mark_main_thread();
        // gtk_init_check reports a missing display, where gtk_init would end the whole program.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }

    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kelpa-shell-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        m_root = pattern;

        m_jobs = std::make_shared<JobStore>(m_root / "jobs");
        // The record goes straight into the store, without an import. Together with the file
        // written below it makes image 1 of the job, which is requested as /1 and stored as
        // page-001.jpg.
        m_jobs->with_records([&](JobMap& records) {
            JobRecord record;
            record.id = m_job_id;
            record.owner = std::string(profile_owner);
            record.name = "page.pdf";
            records.emplace(m_job_id, std::move(record));
        });
        fs::create_directories(m_root / "jobs" / m_job_id / "pages");
        std::ofstream(m_root / "jobs" / m_job_id / "pages" / "page-001.jpg", std::ios::binary) << jpeg_bytes;

        m_app = std::make_shared<AppHandle>(std::vector<std::string> { "test" });
        // Ephemeral: the test writes no website data into the user's folders.
        m_context = webkit_web_context_new_ephemeral();
        // Both schemes belong to the context, so they are registered before a view made from it
        // loads one of their addresses.
        register_app_scheme(m_context);
        register_page_scheme(m_context, m_app);
        m_manager = webkit_user_content_manager_new();
        // The context and the content manager can only be given while the view is constructed. A
        // new widget has a floating reference; sinking it gives the fixture a reference of its
        // own, which TearDown releases after destroying the widget.
        m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", m_manager, nullptr)));
        // The unary plus turns the lambda into the plain function pointer that G_CALLBACK casts.
        // WebKit reports the finished event after a failed load as well, so waiting for
        // m_load_done ends in both cases.
        g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
            if (event == WEBKIT_LOAD_FINISHED)
                *static_cast<bool*>(done) = true;
        }), &m_load_done);
        g_signal_connect(m_view, "load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer test) -> gboolean {
                static_cast<WebViewTest*>(test)->m_load_failed = true;
                // FALSE lets WebKit go on with its own handling of the error.
                return FALSE;
            }),
            this);
    }

    void TearDown() override
    {
        // The bridge goes first: it was given the content manager, and its view callback reads
        // m_view.
        m_bridge.reset();
        gtk_widget_destroy(GTK_WIDGET(m_view));
        g_object_unref(m_view);
        g_object_unref(m_manager);
        g_object_unref(m_context);
        // With an error code a failed clean-up is ignored instead of throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Publishes a state that shares the store filled in SetUp. Until this is called, page images
    // answer with 404.
    void register_state()
    {
        auto state = std::make_shared<AppState>();
        state->jobs = m_jobs;
        m_app->manage(state);
    }

    // Connects the given commands to the page through the content manager. The test has no
    // top-level window, so the window callback gives null, and no files were opened with the
    // program, so that list is empty.
    void use_bridge(std::shared_ptr<const CommandTable> commands)
    {
        m_bridge = std::make_unique<CommandBridge>(m_manager,
            BridgeHost {
                .app = m_app,
                .commands = std::move(commands),
                .window = [] { return static_cast<GtkWindow*>(nullptr); },
                .view = [this] { return m_view; },
                .take_opened_files = [] { return std::vector<std::string> {}; },
            });
    }

    // Loads the address and then fetches the body in a second asynchronous step, running the main
    // loop for each. Both flags are reset first because one view serves several loads in a test,
    // and a finished flag left from the previous load would end the wait at once.
    Loaded load(const std::string& uri)
    {
        m_load_done = false;
        m_load_failed = false;
        webkit_web_view_load_uri(m_view, uri.c_str());
        run_until(m_load_done);
        Loaded loaded;
        loaded.failed = m_load_failed;
        WebKitWebResource* resource = webkit_web_view_get_main_resource(m_view);
        if (!resource)
            return loaded;
        WebKitURIResponse* response = webkit_web_resource_get_response(resource);
        loaded.status = webkit_uri_response_get_status_code(response);
        // The MIME type may be null, which a std::string must not be built from.
        loaded.mime_type = webkit_uri_response_get_mime_type(response) ? webkit_uri_response_get_mime_type(response) : "";
        struct Data {
            bool done { false };
            std::string bytes;
        } data;
        // The callback writes into the local data, so the loop has to run until it is done before
        // the bytes are read.
        webkit_web_resource_get_data(resource, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer out) {
                auto* d = static_cast<Data*>(out);
                gsize length = 0;
                // The returned buffer belongs to the caller and has a length instead of a
                // terminating NUL. The length keeps binary bodies whole, and g_free accepts a null
                // result.
                guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
                if (bytes)
                    d->bytes.assign(reinterpret_cast<char*>(bytes), length);
                g_free(bytes);
                d->done = true;
            },
            &data);
        run_until(data.done);
        loaded.body = std::move(data.bytes);
        return loaded;
    }

    // The text is handed over directly, so nothing is fetched from base_uri; it only gives the
    // page its address. That is how a test can pose as a page of another origin without a network.
    void load_html(const char* base_uri)
    {
        m_load_done = false;
        webkit_web_view_load_html(m_view, "<!doctype html><p>test page</p>", base_uri);
        run_until(m_load_done);
    }

    // Runs the body of an async function in the page; answers its string result.
    std::string run_script(const std::string& body)
    {
        struct Out {
            bool done { false };
            std::string text;
        } out;
        // WebKit wraps the body in an async function and waits for the promise it returns, so
        // scripts may use await and return at the top level. The length -1 means that the text
        // ends at its NUL.
        webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* o = static_cast<Out*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    o->text = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    // A thrown error or rejected promise becomes ordinary text, so the caller's
                    // comparison fails and shows the reason.
                    o->text = std::string("SCRIPT ERROR: ") + error->message;
                    g_error_free(error);
                }
                o->done = true;
            },
            &out);
        run_until(out.done);
        return out.text;
    }

    fs::path m_root;
    std::string m_job_id { "job_0123456789abcdef0123456789abcdef" };
    std::shared_ptr<JobStore> m_jobs;
    std::shared_ptr<AppHandle> m_app;
    WebKitWebContext* m_context { nullptr };
    WebKitUserContentManager* m_manager { nullptr };
    WebKitWebView* m_view { nullptr };
    std::unique_ptr<CommandBridge> m_bridge;
    bool m_load_done { false };
    bool m_load_failed { false };
};

} // namespace

TEST_F(WebViewTest, AppSchemeServesTheEmbeddedPage)
{
    auto page = load("kelpa://app/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.mime_type, "text/html");
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);

    // A route of the page is the page.
    auto route = load("kelpa://app/settings");
    EXPECT_EQ(route.status, 200u);
    EXPECT_EQ(route.body, page.body);

    // Style sheets are found through the embedded list instead of by name, so a renamed one needs
    // no change here. Comparing sizes shows that the body arrived whole.
    for (auto const& asset : embedded_assets()) {
        if (!asset.path.ends_with(".css"))
            continue;
        auto style = load("kelpa://app" + std::string(asset.path));
        EXPECT_EQ(style.status, 200u);
        EXPECT_EQ(style.mime_type, "text/css");
        EXPECT_EQ(style.body.size(), asset.size);
    }

    // Only the one origin serves the page.
    auto other_host = load("kelpa://elsewhere/index.html");
    EXPECT_EQ(other_host.status, 404u);
}

TEST_F(WebViewTest, PageSchemeServesImagesOnceTheStateExists)
{
    std::string uri = "ocr-page://localhost/" + m_job_id + "/1";
    // Before set-up has registered the state there is nothing to serve.
    EXPECT_EQ(load(uri).status, 404u);

    // The same address works now although the scheme was registered in SetUp: the state is looked
    // up for each request, not once at registration.
    register_state();
    auto image = load(uri);
    EXPECT_EQ(image.status, 200u);
    EXPECT_EQ(image.mime_type, "image/jpeg");
    EXPECT_EQ(image.body, jpeg_bytes);

    // Images count from 1, so 0 misses like 2. The last two rows put an escaped .. and an escaped
    // NUL in the place of the job id. All five get the same answer, which tells the page nothing
    // about the cause.
    const std::string misses[] = {
        m_job_id + "/2", // no such image
        m_job_id + "/0",
        "job_ffffffffffffffffffffffffffffffff/1", // no such job
        "%2E%2E/1",
        "%00/1",
    };
    for (auto const& path : misses) {
        SCOPED_TRACE(path);
        auto miss = load("ocr-page://localhost/" + path);
        EXPECT_EQ(miss.status, 404u);
        EXPECT_EQ(miss.body, "page not found");
    }
}

TEST_F(WebViewTest, BridgeAnswersFromTasksAndRefusesWhatItDoesNotOffer)
{
    register_state();
    auto table = std::make_shared<CommandTable>();
    // An answer is JSON text, so echo encodes the string again. The first result below therefore
    // still has its outer quotes and escapes.
    table->add("echo", [](CommandCall& call) -> CommandResult {
        return answer(Result<std::string>(dump_compact(Json(TRY(call.args.required_string("text"))))));
    });
    table->add("refuse", [](CommandCall&) -> CommandResult { return fail("任务不存在"); });
    use_bridge(table);
    load_html("kelpa://app/index.html");

    // settle() turns a rejection into an ordinary ["error", message] pair. Without it the first
    // refusal would reject Promise.all and hide the other answers. The results keep the order of
    // the requests, so results[n] belongs to the request at position n. The seventh request posts
    // an object instead of JSON text on purpose.
    auto report = run_script(R"JS(
        const handler = window.webkit.messageHandlers.kelpa;
        const post = (request) => handler.postMessage(JSON.stringify(request));
        const settle = (promise) => promise.then((v) => ["ok", v], (e) => ["error", e.message]);
        return JSON.stringify(await Promise.all([
          settle(post({ kind: "invoke", cmd: "echo", args: { text: "ཀ \"quoted\" \\ line\nbreak" } })),
          settle(post({ kind: "invoke", cmd: "refuse", args: {} })),
          settle(post({ kind: "invoke", cmd: "no_such_command", args: {} })),
          settle(post({ kind: "window.setTitle", title: "x" })),
          settle(post({ kind: "opener.open", target: "ftp://example.org/file" })),
          settle(post({ kind: "opener.open", target: "javascript:alert(1)" })),
          settle(handler.postMessage({ kind: "invoke", cmd: "echo", args: {} })),
          settle(post({ kind: "clipboard.writeText", text: "copied ཀ" })),
        ]));
    )JS");
    // Parsing without exceptions gives a discarded value for bad text. A SCRIPT ERROR report thus
    // fails the array check, which prints it.
    auto results = Json::parse(report, nullptr, false);
    ASSERT_TRUE(results.is_array()) << report;
    ASSERT_EQ(results.size(), 8u) << report;

    // Answers are JSON text; errors are the command's own sentence.
    EXPECT_EQ(results[0], Json::array({ "ok", R"("ཀ \"quoted\" \\ line\nbreak")" }));
    EXPECT_EQ(results[1], Json::array({ "error", "任务不存在" }));
    EXPECT_EQ(results[2][0], "error");
    EXPECT_NE(results[2][1].get<std::string>().find("no_such_command"), std::string::npos) << report;
    EXPECT_EQ(results[3], Json::array({ "error", "无效的请求：未知的请求类型 \"window.setTitle\"" }));
    EXPECT_EQ(results[4], Json::array({ "error", "不能打开这个地址：ftp://example.org/file" }));
    EXPECT_EQ(results[5], Json::array({ "error", "不能打开这个地址：javascript:alert(1)" }));
    EXPECT_EQ(results[6], Json::array({ "error", "无效的请求：请求应为 JSON 文本" }));
    EXPECT_EQ(results[7], Json::array({ "ok", "null" }));

    // Reads the copied text back through GTK, which runs the main loop while it waits. The result
    // is null if no text is there and otherwise belongs to the caller.
    char* clipboard = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(clipboard);
    EXPECT_STREQ(clipboard, "copied ཀ");
    g_free(clipboard);
}

TEST_F(WebViewTest, BridgeRefusesPagesFromOtherOrigins)
{
    register_state();
    auto table = std::make_shared<CommandTable>();
    // If a call got through, the page would report ok with this text, so a leak cannot be mistaken
    // for another error.
    table->add("echo", [](CommandCall&) -> CommandResult { return answer(Result<std::string>("\"reached\"")); });
    use_bridge(table);
    for (auto const* origin : { "https://example.org/", "kelpa://elsewhere/index.html", "about:blank" }) {
        SCOPED_TRACE(origin);
        load_html(origin);
        auto answer = run_script(R"JS(
            return await window.webkit.messageHandlers.kelpa.postMessage(
                JSON.stringify({ kind: "invoke", cmd: "echo", args: {} })).then((v) => "ok " + v, (e) => "error " + e.message);
        )JS");
        EXPECT_EQ(answer, "error 这个页面不能使用程序功能");
    }
}

TEST_F(WebViewTest, EventsReachThePageIntact)
{
    load_html("kelpa://app/index.html");
    // Replaces the page's entry point with a recorder. The empty string at the end gives
    // run_script() a plain result.
    run_script("window.__seen = []; window.__kelpaEvent = (name, payload) => window.__seen.push([name, payload]); return '';");
    // Quotes, a backslash, a line break, a closing script tag and non-ASCII text would each show
    // up as damage if the payload were pasted into the script without proper encoding.
    Json progress { { "hint", "正在下载… \"x\" </script> \\" }, { "percent", 42.5 } };
    Json drop { { "paths", Json::array({ "/tmp/ཀ dir/a\".pdf", "/tmp/b\n.pdf" }) }, { "x", 10 }, { "y", 20.5 } };
    for (auto const& [name, payload] : { std::pair { "update-progress", progress }, std::pair { "drag-drop", drop } }) {
        std::string script = event_script(name, payload);
        bool done = false;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &done);
        run_until(done);
    }
    auto seen = Json::parse(run_script("return JSON.stringify(window.__seen);"), nullptr, false);
    EXPECT_EQ(seen, Json::array({ Json::array({ "update-progress", progress }), Json::array({ "drag-drop", drop }) }));

    // Without an entry point in the page an event is dropped without an error.
    run_script("delete window.__kelpaEvent; return '';");
    // Starts as failed, so only a callback that received a value can clear it.
    bool failed = true;
    std::string script = event_script("update-progress", progress);
    bool done = false;
    struct Result {
        bool* done;
        bool* failed;
    } result { &done, &failed };
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* async, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            // A script that throws gives a null value and sets the error, so a missing entry point
            // that was called anyway would be noticed here.
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            *r->failed = !value;
            if (value)
                g_object_unref(value);
            if (error)
                g_error_free(error);
            *r->done = true;
        },
        &result);
    run_until(done);
    EXPECT_FALSE(failed);
}

namespace {

// The chooser's folder and, when saving, its proposed name, as GTK shows them.
// The chooser takes its folder once it has looked at it, on the main loop.
std::pair<std::string, std::string> chooser_start(GtkFileChooserNative* native, bool saving = true)
{
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK hands over a string that the caller must free. A null becomes empty text, which the loop
    // below takes as not ready yet.
    auto take = [](char* text) {
        std::string value = text ? text : "";
        g_free(text);
        return value;
    };
    std::string folder;
    gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // Runs the main loop until the chooser names a folder, for five seconds at most. After that
    // the folder stays empty and the caller's comparison fails.
    while ((folder = take(gtk_file_chooser_get_current_folder(chooser))).empty() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    // Only a save chooser has a proposed name to ask for.
    std::string name = saving ? take(gtk_file_chooser_get_current_name(chooser)) : "";
    // Takes over the caller's reference, so a chooser cannot be used again after this function.
    g_object_unref(native);
    return { folder, name };
}

} // namespace

// The page proposes bare file names; GTK alone would open the chooser in the
// program's working directory.
TEST(NativeDialogs, ChoosersStartInTheUsersFoldersOrTheOneNamed)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    kelpa::testing::TempDir temp;
    auto documents = temp.path() / "Documents";
    auto exports = temp.path() / "exports";
    fs::create_directories(documents);
    fs::create_directories(exports);
    UserFolders folders { documents, temp.path() };

    // A bare name lands in Documents, or in the home folder when the documents path is empty. A
    // full path is split: exports/book.epub gives the folder exports and the name book.epub.
    SaveDialogRequest save;
    save.default_path = "藏文经书.docx";
    EXPECT_EQ(chooser_start(new_save_chooser(nullptr, save, folders)), std::pair(documents.string(), *save.default_path));
    EXPECT_EQ(chooser_start(new_save_chooser(nullptr, save, { fs::path(), temp.path() })),
        std::pair(temp.path().string(), *save.default_path));
    save.default_path = (exports / "book.epub").string();
    EXPECT_EQ(chooser_start(new_save_chooser(nullptr, save, folders)), std::pair(exports.string(), std::string("book.epub")));

    OpenDialogRequest open;
    open.directory = true;
    EXPECT_EQ(chooser_start(new_open_chooser(nullptr, open, folders), false).first, documents.string());
    open.default_path = exports.string();
    EXPECT_EQ(chooser_start(new_open_chooser(nullptr, open, folders), false).first, exports.string());
}
