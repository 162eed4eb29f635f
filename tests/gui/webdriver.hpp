#pragma once

// A small WebDriver client for driving the app's page through WebKitWebDriver: plain HTTP/1.1 over
// loopback, JSON bodies, and a hang guard on every request so a stuck driver fails a test instead of
// stalling the suite.
//
// The app is started by the test itself with WEBKIT_INSPECTOR_SERVER=127.0.0.1:<port> (its UI process
// listens there) and the driver attaches with --target; the driver then never launches or kills
// anything, and the test owns the app's environment and its stop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vonelo/platform/process.hpp"

namespace vonelo::testing::gui {

using Json = nlohmann::json;

struct HttpResponse {
    int status = 0;
    std::string body;
};

// One request to 127.0.0.1:port with "Connection: close"; the error says what went wrong (connect,
// time-out, malformed answer).
std::expected<HttpResponse, std::string> httpRequest(std::uint16_t port, const std::string& method,
                                                     const std::string& target, const std::string& body,
                                                     std::chrono::milliseconds limit);

// A loopback port that was free a moment ago (bound to port 0 and released).
std::uint16_t freeLoopbackPort();

// True once something accepts connections on 127.0.0.1:port, within `limit`.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit);

// /usr/bin/WebKitWebDriver as a child process, attached to the inspector server at 127.0.0.1:targetPort.
// Stopped (and reaped) on destruction.
class WebDriverProcess {
  public:
    static std::expected<WebDriverProcess, std::string> start(std::uint16_t targetPort,
                                                              const std::filesystem::path& log);
    WebDriverProcess(WebDriverProcess&&) = default;
    WebDriverProcess& operator=(WebDriverProcess&&) = default;
    ~WebDriverProcess();

    std::uint16_t port() const { return port_; }

  private:
    WebDriverProcess(platform::ChildProcess child, std::uint16_t port)
        : child_(std::move(child)), port_(port) {}
    std::optional<platform::ChildProcess> child_;
    std::uint16_t port_ = 0;
};

// A WebDriver error ("no such element", "javascript error", …) or a transport failure, as one text.
using Result = std::expected<Json, std::string>;

// One session; deleted on destruction (the attached app keeps running).
class Session {
  public:
    static std::expected<Session, std::string> create(std::uint16_t driverPort, const Json& capabilities);
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    // The browser name the session reports; the driver quietly launches a browser of its own when it
    // could not attach, and this tells the two apart.
    const std::string& browserName() const { return browserName_; }

    // The value the script returns (`return …`). Arguments are passed as `arguments[i]`.
    Result execute(const std::string& script, const Json& arguments = Json::array());
    // The script ends by calling arguments[arguments.length - 1](value).
    Result executeAsync(const std::string& script, const Json& arguments = Json::array());
    Result navigate(const std::string& url);
    Result currentUrl();
    // The element's reference for click/sendKeys, found by CSS selector.
    std::expected<std::string, std::string> findElement(const std::string& css);
    Result click(const std::string& element);
    Result sendKeys(const std::string& element, const std::string& text);

  private:
    Session(std::uint16_t port, std::string id, std::string browserName)
        : port_(port), id_(std::move(id)), browserName_(std::move(browserName)) {}
    Result command(const std::string& method, const std::string& path, const Json& body);

    std::uint16_t port_ = 0;
    std::string id_;
    std::string browserName_;
};

} // namespace vonelo::testing::gui
