/*
 * Answers the web engine's requests for the app's own scheme, either with a file from the web
 * folder or with the core controller's reply. WebKit calls one handler per request; it looks for a
 * controller target first and then for a file, and ends in an error when neither fits. Files are
 * answered at once from memory. Controller replies are read on a detached thread, which passes the
 * head to the main loop and then streams the body through a socket pair. The folder and the access
 * check sit in one process-wide state that must be set before requests can be served.
 */
#include "vonelo/gtk/app_scheme.hpp"

#include "vonelo/app/bridge.hpp"
#include "vonelo/app/config_builder.hpp"
#include "vonelo/app/controller_relay.hpp"
#include "vonelo/gtk/web_view_container.hpp"
#include "vonelo/platform/net.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <webkit/webkit.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace vonelo::gtk {

namespace {

struct SchemeState {
    std::filesystem::path webRoot;
    AppScheme::AccessCheck access;
};

// Null until the first install, so it also tells whether the scheme is registered. It is never
// freed, because the registered handler reads it on each request.
SchemeState* state = nullptr;

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serveFile(WebKitURISchemeRequest* request, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    // Inserting a buffer that yields no characters sets failbit, so an empty file takes this
    // branch as well as one that cannot be opened.
    if (!in || !(content << in.rdbuf())) {
        fail(request, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    const std::string text = content.str();
    // g_bytes_new copies the text, so the response stays readable after this function's string is
    // gone.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, std::string(app::mediaTypeOf(file)).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The body the page sent with its request, whole (the page sends small JSON objects).
std::string requestBody(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[8192];
    for (;;) {
        const gssize got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        // Zero is the end of the stream and -1 a read error; both stop the loop, and what was read
        // so far is returned.
        if (got <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
    return body;
}

// One controller answer on its way to the page: made on the relay's thread, finished on the main one.
struct Answer {
    WebKitURISchemeRequest* request; // our reference
    // Stays empty when no head could be read or no socket pair could be made; finishAnswer then
    // reports an error.
    std::optional<app::relay::Head> head;
    int pageEnd = -1; // the page reads the body from here
};

// Takes over the heap-allocated answer and its request reference, so it must run once per answer.
gboolean finishAnswer(gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    if (!answer->head) {
        fail(answer->request, G_IO_ERROR_CONNECTION_CLOSED, "the core's controller did not answer");
    } else {
        // TRUE makes the stream own the descriptor and close it; the length of -1 below means
        // unknown, as the body is still arriving.
        GInputStream* stream = g_unix_input_stream_new(answer->pageEnd, TRUE);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer->head->status),
                                              answer->head->reason.empty() ? nullptr
                                                                           : answer->head->reason.c_str());
        const auto type = answer->head->header("content-type");
        webkit_uri_scheme_response_set_content_type(response,
                                                    type ? type->c_str() : "application/octet-stream");
        webkit_uri_scheme_request_finish_with_response(answer->request, response);
        g_object_unref(response);
    }
    g_object_unref(answer->request);
    return G_SOURCE_REMOVE;
}

// Connects and asks the access check on the calling thread; only the wait for the reply moves to
// another one.
void relayToController(WebKitURISchemeRequest* request, std::string target) {
    app::relay::Request outgoing;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    outgoing.method = method ? method : "GET";
    outgoing.target = std::move(target);
    outgoing.body = requestBody(request);
    outgoing.userAgent = kPageUserAgent;
    auto connection = app::relay::open(app::controllerPort, outgoing, state->access,
                                       [](int fd) { return platform::net::connectionPeerOwner(fd); });
    if (!connection) {
        fail(request, G_IO_ERROR_CONNECTION_REFUSED, "no core of ours listens on the controller's port");
        return;
    }
    // The answer may take long to start (the core holds /logs' head until its first line) and lasts
    // as long as the stream: it is read on a thread of its own, and the page reads the decoded body
    // from a socket pair as it comes.
    auto* answer = new Answer{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::nullopt, -1};
    std::thread([fd = *connection, answer] {
        std::string rest;
        auto head = app::relay::readHead(fd, rest);
        // With no head the pair stays {-1, -1}: the answer goes out empty and the body step is
        // skipped.
        int pair[2] = {-1, -1};
        if (head && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            answer->head = *head;
            answer->pageEnd = pair[0];
        }
        // From here the answer belongs to the main loop and may already be deleted, so the thread
        // goes on with its own locals only. Queued before the body is relayed, because a socket
        // pair buffers little and needs the page reading at the other end.
        g_idle_add(finishAnswer, answer);
        if (pair[1] >= 0) {
            // Closing our end afterwards is what gives the page its end of stream.
            app::relay::relayBody(fd, *head, std::move(rest), pair[1]);
            ::close(pair[1]);
        }
        ::close(fd);
    }).detach();
}

void handle(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!state || !uri) {
        fail(request, G_IO_ERROR_NOT_FOUND, "not found");
        return;
    }
    if (auto target = app::controllerTarget(uri)) {
        relayToController(request, std::move(*target));
        return;
    }
    // A folder or a missing file falls through to the not-found error.
    if (auto file = app::appFile(uri, state->webRoot); file && std::filesystem::is_regular_file(*file)) {
        serveFile(request, *file);
        return;
    }
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
}

} // namespace

void AppScheme::install(const std::filesystem::path& webRoot, AccessCheck access) {
    if (state) {
        state->webRoot = webRoot;
        state->access = std::move(access);
        return;
    }
    // Set before the scheme is registered, so the handler finds it from its first request.
    state = new SchemeState{webRoot, std::move(access)};
    WebKitWebContext* context = webkit_web_context_get_default();
    const std::string scheme(app::kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle, nullptr, nullptr);
    // Its own origin for every address of the scheme: the page's modules and its fetches of the
    // controller are same-origin requests.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace vonelo::gtk
