#pragma once

// The app's single owner of the connection state. It decides whether a connect or
// disconnect is accepted, gathers what the helper needs to start the core, asks the
// helper to start, stop or report it, and turns every outcome into a CoreStatus. A
// 3-second poll keeps the state true to a core that started or died behind our back.
//
// Everything here runs on one Executor, the app's main thread: create, call and
// destroy the manager there. Helper calls never block it; their completions come
// back on it. A generation counter, not a lock, keeps a late completion from
// overwriting a newer state: every accepted start and stop bumps it before its
// first suspension, and a start or poll completion only changes the state while the
// generation it remembered is still current.

#include "vonelo/app/config_builder.hpp"
#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_manager.hpp"
#include "vonelo/app/subject.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vonelo::app {

enum class CoreStatus {
    disconnected, // no core known to run; the initial state
    connecting,   // a start request is in flight
    connected,    // the helper started the core, or the poll found it running
    disconnecting // a stop request is in flight
};

std::string_view toString(CoreStatus status);

struct CoreError {
    enum class Kind {
        startFailed, // carries the helper's own failure message
        noConfig,
        missingCore,
        // The controller's secret could neither be read nor created; carries why. We
        // never start the root core with an unauthenticated controller.
        controllerTokenUnavailable,
        // The controller port's listener is not root's (or there is none): another local
        // user bound it first and would be handed the secret by the page.
        controllerPortTaken,
        // The builder refused the profile; carries why, in the user's words.
        profileRefused,
    };
    Kind kind = Kind::noConfig;
    std::string message;

    // The user-facing text: the helper's message unchanged, "未获取到节点配置",
    // "应用内缺少内核文件,请重新下载安装", "内核控制密钥不可用:" + why, or
    // "控制端口 19690 被其他程序占用", or the builder's reason unchanged.
    std::string text() const;

    static CoreError startFailed(std::string message) { return {Kind::startFailed, std::move(message)}; }
    static CoreError noConfig() { return {Kind::noConfig, {}}; }
    static CoreError missingCore() { return {Kind::missingCore, {}}; }
    static CoreError controllerTokenUnavailable(std::string why) {
        return {Kind::controllerTokenUnavailable, std::move(why)};
    }
    static CoreError controllerPortTaken() { return {Kind::controllerPortTaken, {}}; }
    static CoreError profileRefused(std::string why) { return {Kind::profileRefused, std::move(why)}; }
    bool operator==(const CoreError&) const = default;
};

// Why a start failed: the manager's own reason or the helper client's error, passed
// through unchanged. Callers show text().
struct StartError {
    std::variant<CoreError, HelperError> error;

    std::string text() const;
    const CoreError* coreError() const { return std::get_if<CoreError>(&error); }
    const HelperError* helperError() const { return std::get_if<HelperError>(&error); }
    bool operator==(const StartError&) const = default;
};

using StartResult = std::expected<void, StartError>;

// What the page needs to talk to the core's controller: its address and the secret of the
// core run that listens there.
struct ControllerAccess {
    std::string host;
    std::string secret;
    bool operator==(const ControllerAccess&) const = default;
};

// Where the helper finds the core executable and the resource directory it copies
// geodata from; either may be missing.
struct CoreLocation {
    std::optional<std::string> corePath;
    std::optional<std::string> resourceDir;
};

// The core and resources of the running program's install layout.
CoreLocation installedCore();

class voneMger {
  public:
    // The profile text, or nothing when there is none.
    using ProfileSource = std::function<std::optional<std::string>()>;
    using CoreLocator = std::function<CoreLocation()>;
    // A controller secret, or why it cannot be had.
    using TokenSource = std::function<std::expected<std::string, std::string>()>;
    // The user id owning the TCP listener behind 127.0.0.1:port, or nothing when none
    // listens (platform::net::listenerOwner on Linux).
    using ListenerOwner = std::function<std::optional<std::uint32_t>(std::uint16_t port)>;

    // The address of the core's REST controller: "127.0.0.1:" + controllerPort, in every
    // state. Only a name: whoever hands it on with the secret uses verifiedApiHost().
    static std::string apiHost();
    static constexpr std::chrono::milliseconds pollInterval{3000};

    // Starts the status timer (first tick `pollInterval` from now) and posts one poll,
    // so a core left running by an earlier run is found at once.
    // Connected means the core runs AND root owns the listener on the controller port:
    // `listenerOwner` is asked before every move to connected and at every hand-over.
    // `token` gives a fresh secret for each start; `currentToken` the secret of the core run
    // that is up now, which this manager may not have started (another of the user's
    // processes may have, since); without it, the secret of this manager's last start.
    voneMger(Executor& executor, HelperCaller& helper, ProfileSource profile, CoreLocator locator,
             TokenSource token, ListenerOwner listenerOwner, TokenSource currentToken = {});
    // Stops the timer; completions that arrive later do nothing, and callbacks of
    // requests still in flight are never called.
    ~voneMger();
    voneMger(const voneMger&) = delete;
    voneMger& operator=(const voneMger&) = delete;

    // The process-wide manager. The first call creates it on `mainExecutor` with the
    // real collaborators: HelperManager::shared(), the user's stored profile, the
    // installed core and resources, the per-user controller token and the kernel's
    // socket tables. It lives until
    // the process ends. Later calls return the same instance (the argument must be
    // the same executor).
    static voneMger& shared(Executor& mainExecutor);
    // The instance created by shared(Executor&); calling it first is a programming error
    // and throws std::logic_error.
    static voneMger& shared();

    CoreStatus status() const { return status_; }
    // True while disconnected because a poll found the connected core gone (it died, or was stopped from
    // outside the app), not because the app stopped it; the user is to be told.
    bool connectionLost() const { return connectionLost_; }
    // The last error the lost run's core wrote, when the helper told it (empty otherwise).
    const std::string& lostCoreError() const { return lostCoreError_; }

    // The controller address, only while connected: the state is connected only after
    // the listener on the port was found to be root's, so this is the one to hand to the
    // page with the secret (read it when statusChanged sends connected).
    std::optional<std::string> verifiedApiHost() const;
    // The address and the current run's secret, for one hand-over to the page: only while
    // connected, and only when root owns the listener on the port at this very moment (the
    // core may have died since the last poll and another local user bound the port).
    std::optional<ControllerAccess> controllerAccess() const;
    // The same, for one connection the app itself made to the controller, checked before anything
    // is sent on it: `connectionPeer` is the owner of the socket at its far end (nothing when it
    // could not be told), which must be root's as well, so a listener that took the port between
    // the check of the port and the connection never receives the secret.
    std::optional<ControllerAccess> controllerAccess(std::optional<std::uint32_t> connectionPeer) const;

    // Told of every assignment to status, after the new value is stored.
    [[nodiscard]] Subscription observeStatus(std::function<void(CoreStatus)> observer);
    // Each real change of status, once, in order.
    Subject<CoreStatus>& statusChanged() { return statusChanged_; }

    // Accepted only while disconnected (otherwise it succeeds at once and sends nothing).
    // `done` runs later on the executor: with an error only when this start failed and
    // no stop has taken over since it began.
    void start(std::function<void(StartResult)> done = {});
    // Accepted only while connected or connecting. Never fails; `done` runs on the
    // executor once the state is disconnected again (or at once when ignored).
    void stop(std::function<void()> done = {});
    // Asks the helper now instead of at the next tick; `done` runs on the executor once the answer
    // has been taken, with the helper's error when there was no answer (at once and without one while
    // a start or stop owns the state). A short-lived client (the terminal's commands) reads status()
    // and controllerAccess() only after it.
    void refresh(std::function<void(std::optional<HelperError>)> done);

  private:
    void setStatus(CoreStatus status);
    void pollCoreStatus(std::function<void(std::optional<HelperError>)> then = {});
    bool controllerIsRoots() const;
    void stopUnverifiedCore(std::function<void(StartResult)> done);
    // Moves to disconnecting, asks the helper to stop the core, and once it answered moves to
    // disconnected and runs `then`.
    void sendStop(std::function<void()> then);
    void armTimer();
    void finishStart(std::int64_t generation, std::variant<CoreError, HelperError> error,
                     std::function<void(StartResult)> done);
    void post(std::function<void()> task);

    Executor& executor_;
    HelperCaller& helper_;
    ProfileSource profile_;
    CoreLocator locator_;
    TokenSource token_;
    ListenerOwner listenerOwner_;
    TokenSource currentToken_;
    // The secret of this manager's latest start.
    std::string runSecret_;

    CoreStatus status_ = CoreStatus::disconnected;
    Subject<CoreStatus> statusObservers_;
    Subject<CoreStatus> statusChanged_;
    // The status timer's handle: while it is held the timer re-arms itself.
    std::vector<std::shared_ptr<void>> cancellables_;
    std::int64_t generation_ = 0;
    // A poll found the core running behind a listener that is not root's; said once in
    // the log, not every 3 seconds.
    bool unverifiedLogged_ = false;
    bool connectionLost_ = false;
    // A status poll has been sent since construction.
    bool polled_ = false;
    std::string lostCoreError_;
    // The helper's number for the core run this manager is connected to, once a poll has told it;
    // 0 otherwise.
    std::uint64_t run_ = 0;
    // Held only by the manager; every posted task and helper completion checks it, so
    // nothing runs against a destroyed manager.
    std::shared_ptr<void> alive_;
};

} // namespace vonelo::app
