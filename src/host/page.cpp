// The page side of the host: the web context, the page scheme serving the embedded assets, one web
// view per window with the in-host marker, the command bridge and the host commands.

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>

#include "internal.hpp"

namespace host {

using nlohmann::json;

// Shared by every copy of one Responder; it holds its own references on the reply and the
// JavaScript context until the envelope is sent.
struct Responder::State {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    // Atomic because answers may come from task threads: whichever of operator(), envelope or the
    // destructor flips it first is the only one that sends.
    std::atomic<bool> answered = false;

    State(WebKitScriptMessageReply* reply, JSCContext* js)
        : reply(webkit_script_message_reply_ref(reply)), js(JSC_CONTEXT(g_object_ref(js))) {}
    // When the last copy goes away unanswered, the page still gets a failure envelope, so each
    // call gets exactly one reply.
    ~State() {
        if (!answered.exchange(true)) send(fail("the command ended without an answer"));
    }

    // Called once; hands the references to the reply on the main thread.
    void send(const Result<json>& answer) {
        // The replace handler substitutes invalid UTF-8 in strings instead of letting dump throw.
        json envelope = answer ? json{{"ok", true}, {"value", *answer}} : json{{"ok", false}, {"error", answer.error()}};
        send_envelope(envelope.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // The page gets the envelope as its JSON text and parses it itself: the host builds no
    // JavaScript value of it, and the web process receives one string.
    void send_envelope(std::string text) {
        // The reply and the context are touched only on the main thread; the lambda drops both
        // references taken in the constructor, so this must run at most once per State.
        post_to_main([reply = reply, js = js, text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    }
};

// A second answer, from any copy, is dropped silently.
void Responder::operator()(Result<json> answer) const {
    if (state_->answered.exchange(true)) return;
    state_->send(answer);
}

void Responder::envelope(std::string text) const {
    if (state_->answered.exchange(true)) return;
    state_->send_envelope(std::move(text));
}

namespace {

// A page whose web process ends is reloaded, at most this often within the period: a page that
// ends its process at once every time is left as it is.
constexpr int MAX_RELOADS = 3;
// In microseconds, the unit of g_get_monotonic_time.
constexpr gint64 RELOAD_PERIOD = 60 * G_USEC_PER_SEC;

App::Host* host_of(gpointer data) { return static_cast<App::Host*>(data); }

// Chosen by suffix only, for example "/assets/app.js" gives "text/javascript"; any other ending is
// served as "application/octet-stream".
const char* content_type(std::string_view path) {
    auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Every response, a 404 included, carries the Content-Security-Policy header; the stream keeps its
// own reference on the body, so the caller still releases its own.
void finish_with(WebKitURISchemeRequest* request, int status, GBytes* body, const char* type,
                 const std::string& policy) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(body));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Serves an embedded asset by its exact path; the query plays no part.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    App::Host& host = *host_of(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const config::Asset* asset = host.context.find_asset(path ? path : "");
    std::string body;
    if (asset) {
        // The decoder must fill exactly the recorded size: if unpacked_size is 1200 and only 1100
        // bytes come out, the asset counts as missing and gets a 404.
        body.resize(asset->unpacked_size);
        std::size_t size = body.size();
        if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
            size != body.size())
            asset = nullptr;
    }
    if (!asset) {
        GBytes* empty = g_bytes_new_static("", 0);
        finish_with(request, 404, empty, "text/plain", host.policy);
        g_bytes_unref(empty);
        return;
    }
    // The decoded text moves to the heap so the GBytes can point at it without a copy; the free
    // function deletes the string when the last reference to the bytes goes.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    finish_with(request, 200, bytes, content_type(asset->path), host.policy);
    g_bytes_unref(bytes);
}

bool inside_origin(const char* uri) {
    const std::string prefix = std::string(PAGE_ORIGIN) + "/";
    return uri && std::string_view(uri).starts_with(prefix);
}

// Only the page's own origin is shown; links elsewhere and new windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Responses take the default handling; a navigation stays only inside the origin; every other
    // decision, a new-window request included, is ignored and reported as handled.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (inside_origin(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A close request from the web view itself (script or automation) goes the title bar's way.
void on_view_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    gtk_window_close(window->window);
}

// Values the switch does not list fall through to the generic wording.
const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was terminated by the host";
    }
    return "ended";
}

// The web process of a window ended (it crashed or was killed): the window gets its page back,
// served anew; the backend has kept running meanwhile.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* window = static_cast<Window*>(data);
    const gint64 now = g_get_monotonic_time();
    // The count restarts once more than 60 s have passed since `since`: endings at 0, 10 and 20 s
    // reload, one at 30 s does not, one at 61 s restarts the count and reloads. The first ending
    // always restarts it, since `since` starts at 0.
    if (now - window->reloads.since > RELOAD_PERIOD) window->reloads = {.since = now, .count = 0};
    const bool reload = window->reloads.count < MAX_RELOADS;
    if (reload) ++window->reloads.count;
    const std::string outcome = reload ? "reloading the page"
                                       : "not reloaded again after " + std::to_string(MAX_RELOADS) +
                                             " reloads within " + std::to_string(RELOAD_PERIOD / G_USEC_PER_SEC) + " s";
    std::fprintf(stderr, "window %s: the web process of its page %s; %s\n", window->label.c_str(),
                 termination_reason(reason), outcome.c_str());
    std::fflush(stderr);
    if (reload) webkit_web_view_reload(view);
}

// Absent keys and non-object args mean false; a key that is present but not a boolean is an error.
Result<bool> flag(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return false;
    if (!args[key].is_boolean()) return fail(std::string("dialog_open: ") + key + " must be true or false");
    return args[key].get<bool>();
}

void open_dialog(App::Host& host, const json& args, Responder respond) {
    auto multiple = flag(args, "multiple");
    auto directory = flag(args, "directory");
    // When both flags are bad, the error of "multiple" is the one reported.
    if (!multiple || !directory) return respond(fail(!multiple ? multiple.error() : directory.error()));
    Window* main = host.find("main");
    // The dialog is made modal over the main window when it exists, and has no parent otherwise.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        *directory ? "フォルダーを選択" : "ファイルを選択", main ? main->window : nullptr,
        *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), *multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    struct Pending {
        Responder respond;
        bool multiple;
    };
    // The Responder lives on the heap until the response handler takes it back into a unique_ptr
    // and frees it.
    auto* pending = new Pending{std::move(respond), *multiple};
    // Accepting yields an array when multiple is set, else the first path or null; any other
    // response answers null. Each file name is copied into the JSON before it is freed, and the
    // handler drops the dialog reference from gtk_file_chooser_native_new.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                         json chosen = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             json paths = json::array();
                             GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             for (GSList* name = names; name; name = name->next) {
                                 paths.push_back(static_cast<char*>(name->data));
                                 g_free(name->data);
                             }
                             g_slist_free(names);
                             if (pending->multiple) chosen = paths;
                             else if (!paths.empty()) chosen = paths[0];
                         }
                         pending->respond(chosen);
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void host_command(App::Host& host, Window& window, const std::string& cmd, const json& args, Responder respond) {
    if (cmd != "dialog_open" && cmd != "window_close") return respond(fail("unknown host command: " + cmd));
    // With the file picker turned off, dialog_open gets the same answer as an unknown command, not
    // a refusal.
    if (cmd == "dialog_open" && !host.builder.file_picker) return respond(fail("unknown host command: " + cmd));
    // Permission is checked per command and per window label, after the name is known to exist.
    if (!host.context.allows(cmd, window.label))
        return respond(fail("host command " + cmd + " is not allowed in window " + window.label));
    if (cmd == "dialog_open") return open_dialog(host, args, std::move(respond));
    respond(nullptr);
    // The answer reaches the page first; the window goes on the next turn of the loop.
    post_idle([host = &host, label = window.label] {
        // Looked up again by label because the window may have been destroyed before the idle
        // turn.
        if (Window* closing = host->find(label)) gtk_window_close(closing->window);
    });
}

// One per web view, deleted when its message handler is disconnected; the window must outlive the
// view.
struct Bridge {
    App::Host* host;
    Window* window;
};

// One call from a page: {kind, cmd, args}, answered with an envelope exactly once.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    // The Responder exists before parsing, so even a malformed request gets its failure envelope.
    Responder respond(std::make_shared<Responder::State>(reply, jsc_value_get_context(message)));
    gchar* text = jsc_value_to_json(message, 0);
    // Exceptions are turned off: invalid JSON comes back discarded, which is not an object, so it
    // fails the shape check below.
    json request = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
        !request.contains("kind") || !request["kind"].is_string()) {
        respond(fail("malformed host request"));
        return TRUE;
    }
    const std::string kind = request["kind"], cmd = request["cmd"];
    // Missing args become an empty object.
    json args = request.contains("args") ? request["args"] : json::object();
    if (kind == "host") {
        host_command(*bridge->host, *bridge->window, cmd, args, std::move(respond));
    } else if (kind == "command") {
        // respond is copied, not moved, so this copy can still report an unknown command when the
        // handler returns false; if the handler already answered, the answered flag drops that
        // second reply.
        CommandCall call{.name = cmd, .args = std::move(args), .window = bridge->window->label, .respond = respond};
        App app = bridge->host->app();
        if (!bridge->host->builder.commands || !bridge->host->builder.commands(app, call))
            respond(fail("unknown command: " + cmd));
    } else {
        respond(fail("malformed host request"));
    }
    return TRUE;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    App::Host& host = *host_of(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host.context.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session gets the existing main view instead of a new one, or null when no main window
    // exists.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                         Window* main = host_of(data)->find("main");
                         return main ? main->view : nullptr;
                     }),
                     data);
}

}  // namespace

void setup_web_context(App::Host& host) {
    // The page's script heap is small and the window mostly rests, polling: one marking thread
    // collects it, where the engine's default wakes a helper thread per core at every collection,
    // which was most of the web process's wake-ups at rest. The web processes inherit it.
    g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
    // Website data and cache are kept per identifier, under the user's data and cache directories.
    const std::string data = std::string(g_get_user_data_dir()) + "/" + host.context.identifier + "/webkit";
    const std::string cache = std::string(g_get_user_cache_dir()) + "/" + host.context.identifier + "/webkit";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    host.web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    host.policy = host.context.served_policy();

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(host.web);
    webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
    // serve_asset receives &host raw, so the host must outlive the web context.
    webkit_web_context_register_uri_scheme(host.web, PAGE_SCHEME, serve_asset, &host, nullptr);

    if (host.automation) {
        webkit_web_context_set_automation_allowed(host.web, TRUE);
        g_signal_connect(host.web, "automation-started", G_CALLBACK(on_automation_started), &host);
    }
}

WebKitWebView* create_web_view(App::Host& host, Window& window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The label goes in as a JSON string literal, so quotes or backslashes in it cannot break the
    // script.
    const std::string marker = "window.__TLM_HOST__ = true; window.__TLM_WINDOW__ = " + json(window.label).dump() + ";";
    WebKitUserScript* script = webkit_user_script_new(marker.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // The name "tlm" must match the detail of the signal connected below.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tlm", nullptr);
    g_signal_connect_data(content, "script-message-with-reply-received::tlm", G_CALLBACK(on_message),
                          new Bridge{&host, &window}, [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); },
                          GConnectFlags(0));

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    const bool automated = host.automation;
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automated, nullptr));
    // The view keeps its own references on the settings and the content manager, so the local ones
    // are dropped.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // Both handlers receive &window raw: the Window must outlive its view.
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), &window);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    return view;
}

void dispatch_event(Window& window, std::string_view event, const nlohmann::json& payload) {
    const json detail = {{"event", event}, {"payload", payload}};
    // The detail is dumped as JSON and used directly as a JavaScript object literal; invalid UTF-8
    // is replaced, not thrown.
    const std::string script = "window.dispatchEvent(new CustomEvent(\"tlm-host-event\", {detail: " +
                               detail.dump(-1, ' ', false, json::error_handler_t::replace) + "}));";
    // Fire and forget: no callback, so nothing is reported when the script fails.
    webkit_web_view_evaluate_javascript(window.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace host
