/*
 * Answers the page's requests on two custom URI schemes, one for the embedded front end and one
 * for page images. Each handler copies the path out of the request and gives respond_from_task a
 * function that builds the answer. That function runs on a task, and finish turns its
 * SchemeResponse into a WebKit answer back on the main thread. An address outside the
 * application's origin skips the task and gets its 404 at once.
 */
#include "shell/shell_internal.h"

#include "base/log.h"
#include "base/sync.h"
#include "jobs/jobs.h"
#include "shell/app_scheme.h"
#include "shell/embedded_assets.h"
#include "shell/main_thread.h"

#include <libsoup/soup.h>

#include <exception>

namespace kelpa {

namespace {

SchemeResponse text_response(int status, std::string body)
{
    return { status, { { "Content-Type", "text/plain; charset=utf-8" } }, std::move(body) };
}

void free_string(gpointer data)
{
    delete static_cast<std::string*>(data);
}

const char* reason_phrase(int status)
{
    // A status without its own case takes the default phrase: 403 would go out as "Internal Server
    // Error", so a new status needs a case here.
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    default:
        return "Internal Server Error";
    }
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response)
{
    // The GBytes points into this heap string without copying it, so the string must stay
    // unchanged until the last reference to the bytes goes and free_string deletes it.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), reason_phrase(response.status));

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : response.headers) {
        // WebKit takes the content type separately from the header list, so it is set in both; the
        // comparison ignores case.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);

    // Drops only the references made here; WebKit holds its own while it still reads the stream.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Builds the response on a task and finishes the request on the main thread.
void respond_from_task(WebKitURISchemeRequest* request, std::function<SchemeResponse()> build)
{
    // The request must outlive this handler call, so this reference is held across the task and
    // released only after finish has run.
    g_object_ref(request);
    spawn_task([request, build = std::move(build)] {
        SchemeResponse response;
        // An exception from build becomes a 500 answer, so the page's request still completes
        // instead of waiting.
        try {
            response = build();
        } catch (const std::exception& error) {
            log_error(shell_log_target, "无法生成应答", { field("error", error.what()) });
            response = text_response(500, "internal error");
        }
        run_on_main_thread([request, response = std::move(response)]() mutable {
            finish(request, std::move(response));
            g_object_unref(request);
        });
    });
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer)
{
    // Only the origin kelpa://app serves the page.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_page_uri(uri)) {
        finish(request, text_response(404, "not found"));
        return;
    }
    // A null path becomes an empty string, because std::string cannot be built from a null
    // pointer.
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    respond_from_task(request, [path = std::move(path)] {
        return serve_app_asset(embedded_assets(), embedded_content_security_policy(), path);
    });
}

struct PageSchemeData {
    std::shared_ptr<AppHandle> app;
};

void serve_page_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto const* scheme = static_cast<const PageSchemeData*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path && *raw_path ? raw_path : "/";
    // The state is taken now: before set-up has registered it, the answer is 404.
    auto state = scheme->app->state();
    respond_from_task(request, [state, path = std::move(path)] {
        return serve_page_image(state ? state->jobs.get() : nullptr, profile_owner, path);
    });
}

void free_page_scheme_data(gpointer data)
{
    delete static_cast<PageSchemeData*>(data);
}

} // namespace

void register_app_scheme(WebKitWebContext* context)
{
    std::string scheme(app_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure origin of its own, from which module scripts and fonts load like
    // from any web origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void register_page_scheme(WebKitWebContext* context, std::shared_ptr<AppHandle> app)
{
    std::string scheme(page_scheme);
    // The context owns this data and frees it through free_page_scheme_data; serve_page_request
    // only borrows it.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_request,
        new PageSchemeData { std::move(app) }, free_page_scheme_data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace kelpa
