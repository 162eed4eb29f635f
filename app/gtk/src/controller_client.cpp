/*
 * Sends one request to the controller port and delivers the answer's body on the main executor,
 * and separately reads the proxy mode out of a configuration body. The connection is opened on the
 * calling thread, while waiting for the answer happens on a detached thread of its own. Success
 * and failure both reach done through a post, so it is not called before controllerRequest returns
 * unless the executor runs posts at once.
 */
#include "vonelo/gtk/controller_client.hpp"

#include "vonelo/gtk/web_view_container.hpp"
#include "vonelo/platform/net.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>
#include <utility>

namespace vonelo::gtk {

namespace {

// The indicator's requests are small and must not hang a thread on a core that stopped answering.
constexpr auto kAnswerBound = std::chrono::seconds(5);
// 8 shifted left by 20 is 8 × 1,048,576 = 8,388,608 bytes, the limit passed on for one answer.
constexpr std::size_t kMaxAnswer = 8u << 20;

} // namespace

// The executor is captured by reference in a thread nobody joins, so it must outlive every request
// still under way.
void controllerRequest(app::Executor& main, const app::relay::AccessCheck& check, std::string method,
                       std::string path, std::string body,
                       std::function<void(std::optional<std::string> body)> done) {
    app::relay::Request request;
    request.method = std::move(method);
    request.target = std::move(path);
    request.body = std::move(body);
    request.userAgent = kPageUserAgent;
    auto connection = app::relay::open(app::controllerPort, request, check,
                                       [](int fd) { return platform::net::connectionPeerOwner(fd); });
    if (!connection) {
        main.post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    std::thread([&main, fd = *connection, done = std::move(done)]() mutable {
        std::optional<std::string> result;
        // Integer division keeps only the class of the status: 204 / 100 is 2 and passes, 304 /
        // 100 is 3 and leaves the result empty, just as a missing answer does.
        if (auto answer = app::relay::answer(fd, kAnswerBound, kMaxAnswer);
            answer && answer->head.status / 100 == 2)
            result = std::move(answer->body);
        main.post([done = std::move(done), result = std::move(result)] { done(result); });
    }).detach();
}

// Gives nothing for text that is not JSON, for a document that is not an object, and for a mode
// that is absent or not a string. With exceptions off, a parse error yields a discarded value,
// which fails the object test.
std::optional<app::ProxyMode> modeOfConfigs(const std::string& body) {
    auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object())
        return std::nullopt;
    auto mode = document.find("mode");
    if (mode == document.end() || !mode->is_string())
        return std::nullopt;
    return app::parseProxyMode(mode->get<std::string>());
}

} // namespace vonelo::gtk
