/*
 * Receives the page's script messages and carries out what they ask. Each message gets a shared
 * BridgeReply; CommandBridge::handle checks which page is loaded, parses the text and passes the
 * request to a command, a dialog, the clipboard or the system opener. The answer may come long
 * after the handler has returned, because the callbacks hold the reply. The first answer counts,
 * and a reply released without one sends an error, so the page's promise does not stay pending.
 */
#include "shell/shell_internal.h"

#include "base/log.h"
#include "shell/main_thread.h"

#include <fmt/format.h>

namespace kelpa {

namespace {

std::string reply_not_sent_text()
{
    return "程序没有应答这个请求";
}

// The dispatcher reports a failure as the error sentence in JSON form.
std::string error_text_of(const std::string& json_text)
{
    // The JSON text "\"disk full\"" gives disk full without quotes; text that is not a JSON string
    // is passed on unchanged.
    auto parsed = parse_json_strict(json_text);
    if (parsed && parsed->value.is_string())
        return parsed->value.get<std::string>();
    return json_text;
}

// Returning TRUE tells WebKit that the message is handled, even if the answer follows later
// through the reference that BridgeReply holds.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* bridge = static_cast<CommandBridge*>(data);
    auto pending = std::make_shared<BridgeReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        pending->fail("无效的请求：请求应为 JSON 文本");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    // The text is freed right after this call, so handle must not keep the view beyond its return.
    bridge->handle(text, std::move(pending));
    g_free(text);
    return TRUE;
}

} // namespace

// Takes its own references to the reply and the context, since both are needed after the signal
// handler has returned.
BridgeReply::BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : m_reply(webkit_script_message_reply_ref(reply))
    , m_context(JSC_CONTEXT(g_object_ref(context)))
{
}

BridgeReply::~BridgeReply()
{
    // The last owner may let go on another thread, so the release can run after this object is
    // gone. The lambda therefore copies the pointers and the flag and does not capture this.
    auto release = [reply = m_reply, context = m_context, answered = m_answered] {
        if (!answered)
            webkit_script_message_reply_return_error_message(reply, reply_not_sent_text().c_str());
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
    if (on_main_thread())
        release();
    else
        run_on_main_thread(release);
}

// Later answers are ignored, since a script message can be answered only once.
void BridgeReply::succeed(std::string_view json_text)
{
    if (m_answered)
        return;
    m_answered = true;
    // The page reads the answer as JSON text.
    JSCValue* value = jsc_value_new_string(m_context, std::string(json_text).c_str());
    webkit_script_message_reply_return_value(m_reply, value);
    g_object_unref(value);
}

void BridgeReply::fail(std::string_view text)
{
    if (m_answered)
        return;
    m_answered = true;
    webkit_script_message_reply_return_error_message(m_reply, std::string(text).c_str());
}

CommandBridge::CommandBridge(WebKitUserContentManager* manager, BridgeHost host)
    : m_manager(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager)))
    , m_host(std::move(host))
{
    // The signal detail limits the callback to messages for this handler name. The callback
    // receives a plain pointer to this object, which must therefore stay at its address until the
    // destructor disconnects it.
    std::string handler(bridge_handler_name);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_manager, handler.c_str(), nullptr);
    m_handler = g_signal_connect(m_manager, ("script-message-with-reply-received::" + handler).c_str(),
        G_CALLBACK(on_script_message), this);
}

CommandBridge::~CommandBridge()
{
    // Disconnecting comes first so that no message reaches a half-destroyed bridge; the manager is
    // released last because both calls before it still use it.
    g_signal_handler_disconnect(m_manager, m_handler);
    webkit_user_content_manager_unregister_script_message_handler(m_manager, std::string(bridge_handler_name).c_str());
    g_object_unref(m_manager);
}

void CommandBridge::handle(std::string_view text, std::shared_ptr<BridgeReply> reply)
{
    // Only the application's own page may use the bridge. Navigation away from it
    // is refused, so this holds unless something slipped past that rule.
    WebKitWebView* view = m_host.view();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    // A missing view or address is refused in the same way as a foreign page.
    if (!uri || !is_app_page_uri(uri)) {
        log_warn(shell_log_target, "拒绝了非本程序页面的请求", { field("uri", uri ? uri : "") });
        reply->fail("这个页面不能使用程序功能");
        return;
    }

    auto request = parse_bridge_request(text);
    if (!request) {
        reply->fail(request.error());
        return;
    }

    // Holds a share of the reply, so a dialog can answer whenever the user closes it.
    auto answer_json = [reply](Json value) { reply->succeed(dump_compact(value)); };
    std::visit(
        [&](auto&& r) {
            using T = std::decay_t<decltype(r)>;
            // The chain has no final else: a request type without a branch would compile, do
            // nothing and end in the destructor's "no answer" error.
            if constexpr (std::is_same_v<T, InvokeRequest>) {
                dispatch_command(*m_host.commands, m_host.app, r.command, std::move(r.args),
                    [reply](bool ok, std::string json_text) {
                        // Moves the result to the main thread before the reply is used, so the
                        // command may finish on any thread.
                        run_on_main_thread([reply, ok, json_text = std::move(json_text)] {
                            if (ok)
                                reply->succeed(json_text);
                            else
                                reply->fail(error_text_of(json_text));
                        });
                    });
            } else if constexpr (std::is_same_v<T, OpenDialogRequest>) {
                show_open_dialog(m_host.window(), r, answer_json);
            } else if constexpr (std::is_same_v<T, SaveDialogRequest>) {
                show_save_dialog(m_host.window(), r, answer_json);
            } else if constexpr (std::is_same_v<T, MessageRequest>) {
                show_message_box(m_host.window(), r, answer_json);
            } else if constexpr (std::is_same_v<T, ConfirmRequest>) {
                show_confirm_box(m_host.window(), r, answer_json);
            } else if constexpr (std::is_same_v<T, ClipboardWriteRequest>) {
                write_clipboard_text(r.text);
                // Answers with JSON null, which settles the page's promise although there is no
                // value to return.
                answer_json(nullptr);
            } else if constexpr (std::is_same_v<T, TakeOpenedFilesRequest>) {
                // Without a callback the page gets an empty list instead of an error.
                answer_json(m_host.take_opened_files ? Json(m_host.take_opened_files()) : Json::array());
            } else if constexpr (std::is_same_v<T, OpenRequest>) {
                // Either step can fail, and each failure sends its own error text; null is sent
                // only once the target has been opened.
                auto target = classify_open_target(r.target);
                if (!target) {
                    reply->fail(target.error());
                    return;
                }
                auto opened = open_with_system(m_host.window(), *target);
                if (!opened)
                    reply->fail(opened.error());
                else
                    answer_json(nullptr);
            }
        },
        std::move(*request));
}

} // namespace kelpa
