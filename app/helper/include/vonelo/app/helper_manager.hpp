#pragma once

// The app's one way to the privileged helper: one connection per request, exactly
// one completion (reply, transport error or time-out, whichever comes first),
// delivered on the caller's executor after the connection is closed.

#include "vonelo/app/executor.hpp"
#include "vonelo/protocol/messages.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vonelo::app {

struct HelperError {
    enum class Kind {
        installFailed, // carries the installer's message
        authorizationDenied,
        unavailable,
        timeout,
        transport, // carries the transport's own error text, unchanged
    };
    Kind kind = Kind::unavailable;
    std::string message;

    // The user-facing text: "后台服务安装失败:" + message, "未获得管理员授权", "后台服务不可用",
    // "后台服务响应超时", or the transport's text as it came.
    std::string text() const;

    static HelperError installFailed(std::string message) {
        return {Kind::installFailed, std::move(message)};
    }
    static HelperError authorizationDenied() { return {Kind::authorizationDenied, {}}; }
    static HelperError unavailable() { return {Kind::unavailable, {}}; }
    static HelperError timeout() { return {Kind::timeout, {}}; }
    static HelperError transport(std::string text) { return {Kind::transport, std::move(text)}; }
    bool operator==(const HelperError&) const = default;
};

using HelperResult = std::expected<protocol::Reply, HelperError>;
using HelperCompletion = std::function<void(HelperResult)>;

// Time-outs of the four requests.
inline constexpr std::chrono::milliseconds kVersionTimeout{3000};
inline constexpr std::chrono::milliseconds kStatusTimeout{3000};
inline constexpr std::chrono::milliseconds kStopTimeout{10000};
inline constexpr std::chrono::milliseconds kStartTimeout{30000};

// How the core manager and the installer reach the helper; tests put a fake here.
class HelperCaller {
  public:
    virtual ~HelperCaller() = default;
    // Sends one request; `completion` runs exactly once, on `executor`.
    // `executor` must outlive the call until its completion has run.
    virtual void call(std::chrono::milliseconds timeout, protocol::Request request, Executor& executor,
                      HelperCompletion completion) = 0;
};

// Calls run on a few worker threads of its own (kMaxWorkers at most), made when a call
// finds none free and reused after; each call's I/O ends by its deadline. A call that
// has to wait for a worker still times out on time, from its executor.
class HelperManager : public HelperCaller {
  public:
    static constexpr std::size_t kMaxWorkers = 4;

    // The process-wide instance, talking to the system socket unless configureShared()
    // named another one first.
    static HelperManager& shared();
    // Points the process-wide instance at `socketPath` (the window's `--socket`, like
    // `ctl --socket`). Only before the first shared(): afterwards the instance exists and
    // this throws std::logic_error.
    static void configureShared(std::string socketPath);

    explicit HelperManager(std::string socketPath);
    // Waits for the calls it has taken to complete (each by its deadline) and joins
    // its workers.
    ~HelperManager() override;
    HelperManager(const HelperManager&) = delete;
    HelperManager& operator=(const HelperManager&) = delete;

    void call(std::chrono::milliseconds timeout, protocol::Request request, Executor& executor,
              HelperCompletion completion) override;

    const std::string& socketPath() const { return socketPath_; }
    // How many worker threads it has made so far.
    std::size_t workerCount() const;

  private:
    class Workers;
    std::string socketPath_;
    std::unique_ptr<Workers> workers_;
};

} // namespace vonelo::app
