#include "vonelo/app/core_manager.hpp"

#include "vonelo/app/install_layout.hpp"
#include "vonelo/app/texts.hpp"
#include "vonelo/app/vone_file.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/platform/net.hpp"

#include <stdexcept>
#include <utility>

namespace vonelo::app {

namespace {

voneMger* sharedInstance = nullptr;

} // namespace

CoreLocation installedCore() {
    CoreLocation location;
    if (auto layout = InstallLayout::current()) {
        if (auto core = layout->corePath())
            location.corePath = core->string();
        if (auto resources = layout->resourceDirectory())
            location.resourceDir = resources->string();
    }
    return location;
}

std::string_view toString(CoreStatus status) {
    switch (status) {
    case CoreStatus::disconnected:
        return "disconnected";
    case CoreStatus::connecting:
        return "connecting";
    case CoreStatus::connected:
        return "connected";
    case CoreStatus::disconnecting:
        return "disconnecting";
    }
    return "unknown";
}

std::string CoreError::text() const {
    switch (kind) {
    case Kind::startFailed:
        return message;
    case Kind::noConfig:
        return std::string(texts::kNoConfig);
    case Kind::missingCore:
        return std::string(texts::kMissingCore);
    case Kind::controllerTokenUnavailable:
        return std::string(texts::kControllerTokenUnavailable) + message;
    case Kind::controllerPortTaken:
        return texts::controllerPortTaken(controllerPort);
    case Kind::profileRefused:
        return message;
    }
    return message;
}

std::string StartError::text() const {
    return std::visit([](const auto& e) { return e.text(); }, error);
}

voneMger::voneMger(Executor& executor, HelperCaller& helper, ProfileSource profile, CoreLocator locator,
                   TokenSource token, ListenerOwner listenerOwner, TokenSource currentToken)
    : executor_(executor), helper_(helper), profile_(std::move(profile)), locator_(std::move(locator)),
      token_(std::move(token)), listenerOwner_(std::move(listenerOwner)),
      currentToken_(std::move(currentToken)), alive_(std::make_shared<char>()) {
    armTimer();
    // Only to learn the state once: a caller that asked already (a refresh right after construction) has
    // a poll on its way, and a second would only repeat it.
    post([this] {
        if (!polled_)
            pollCoreStatus();
    });
}

voneMger::~voneMger() {
    cancellables_.clear();
    alive_.reset();
    if (sharedInstance == this)
        sharedInstance = nullptr;
}

voneMger& voneMger::shared(Executor& mainExecutor) {
    static voneMger instance(
        mainExecutor, HelperManager::shared(), [] { return VoneFile::shared().readProfile(); }, installedCore,
        [] { return VoneFile::shared().newControllerToken(); }, platform::net::listenerOwner,
        [] { return VoneFile::shared().controllerToken(); });
    if (&instance.executor_ != &mainExecutor)
        throw std::logic_error("voneMger::shared was created on another executor");
    sharedInstance = &instance;
    return instance;
}

voneMger& voneMger::shared() {
    if (!sharedInstance)
        throw std::logic_error("voneMger::shared(Executor&) must create the manager first");
    return *sharedInstance;
}

std::string voneMger::apiHost() {
    return "127.0.0.1:" + std::to_string(controllerPort);
}

std::optional<std::string> voneMger::verifiedApiHost() const {
    if (status_ != CoreStatus::connected)
        return std::nullopt;
    return apiHost();
}

std::optional<ControllerAccess> voneMger::controllerAccess() const {
    if (status_ != CoreStatus::connected || !controllerIsRoots())
        return std::nullopt;
    std::string secret = runSecret_;
    if (currentToken_) {
        auto current = currentToken_();
        if (!current)
            return std::nullopt;
        secret = std::move(*current);
    }
    if (secret.empty())
        return std::nullopt;
    return ControllerAccess{apiHost(), std::move(secret)};
}

std::optional<ControllerAccess>
voneMger::controllerAccess(std::optional<std::uint32_t> connectionPeer) const {
    if (connectionPeer != std::optional<std::uint32_t>(0))
        return std::nullopt;
    return controllerAccess();
}

bool voneMger::controllerIsRoots() const {
    return listenerOwner_(controllerPort) == std::optional<std::uint32_t>(0);
}

Subscription voneMger::observeStatus(std::function<void(CoreStatus)> observer) {
    return statusObservers_.subscribe([observer = std::move(observer)](const CoreStatus& s) { observer(s); });
}

void voneMger::setStatus(CoreStatus status) {
    if (status != CoreStatus::disconnected) {
        connectionLost_ = false;
        lostCoreError_.clear();
    }
    if (status != CoreStatus::connected)
        run_ = 0;
    auto old = std::exchange(status_, status);
    statusObservers_.send(status);
    if (old != status)
        statusChanged_.send(status);
}

void voneMger::post(std::function<void()> task) {
    std::weak_ptr<void> alive = alive_;
    executor_.post([alive, task = std::move(task)] {
        if (alive.lock())
            task();
    });
}

void voneMger::armTimer() {
    // The timer lives as long as its handle in cancellables_; it holds no reference to
    // the manager that would keep it (or a dangling pointer to it) going.
    auto handle = std::make_shared<char>();
    cancellables_.assign(1, handle);
    std::weak_ptr<void> ticking = handle;
    executor_.postAfter(pollInterval, [this, ticking] {
        if (!ticking.lock())
            return;
        armTimer();
        post([this] { pollCoreStatus(); });
    });
}

void voneMger::start(std::function<void(StartResult)> done) {
    if (status_ != CoreStatus::disconnected) {
        if (done)
            post([done = std::move(done)] { done({}); });
        return;
    }
    const auto generation = ++generation_;
    setStatus(CoreStatus::connecting);

    auto profile = profile_();
    if (!profile || profile->empty())
        return finishStart(generation, CoreError::noConfig(), std::move(done));
    auto location = locator_();
    if (!location.corePath || !location.resourceDir)
        return finishStart(generation, CoreError::missingCore(), std::move(done));
    auto token = token_();
    if (!token)
        return finishStart(generation, CoreError::controllerTokenUnavailable(token.error()), std::move(done));
    runSecret_ = *token;

    auto config = buildCoreConfig(*profile, controllerPort, mixedPort, *token);
    if (!config)
        return finishStart(generation, CoreError::profileRefused(config.error()), std::move(done));
    protocol::StartCoreRequest request{*location.corePath, *location.resourceDir, std::move(*config)};
    std::weak_ptr<void> alive = alive_;
    helper_.call(kStartTimeout, std::move(request), executor_,
                 [this, alive, generation, done = std::move(done)](HelperResult result) mutable {
                     if (!alive.lock())
                         return;
                     if (!result)
                         return finishStart(generation, result.error(), std::move(done));
                     const auto* reply = std::get_if<protocol::StartReply>(&*result);
                     if (!reply)
                         return finishStart(generation, HelperError::unavailable(), std::move(done));
                     if (reply->message)
                         return finishStart(generation, CoreError::startFailed(*reply->message),
                                            std::move(done));
                     if (generation_ == generation) {
                         // The core is up, but the page must not get the secret unless it
                         // is the core that listens on the controller port.
                         if (!controllerIsRoots())
                             return stopUnverifiedCore(std::move(done));
                         setStatus(CoreStatus::connected);
                         // Learns this run's number now rather than at the next tick, so that a restart
                         // made by another client soon after is told from this run.
                         post([this] { pollCoreStatus(); });
                     }
                     if (done)
                         post([done = std::move(done)] { done({}); });
                 });
}

void voneMger::stopUnverifiedCore(std::function<void(StartResult)> done) {
    StartError failure{CoreError::controllerPortTaken()};
    platform::log::write("VoneVPN start failed: " + failure.text());
    // A core the app cannot reach safely is a core the user cannot see or control: stop it
    // as a stop request would, and fail the start once it is gone.
    sendStop([this, failure = std::move(failure), done = std::move(done)]() mutable {
        if (done)
            post([done = std::move(done), failure = std::move(failure)] { done(std::unexpected(failure)); });
    });
}

void voneMger::finishStart(std::int64_t generation, std::variant<CoreError, HelperError> error,
                           std::function<void(StartResult)> done) {
    StartError failure{std::move(error)};
    platform::log::write("VoneVPN start failed: " + failure.text());
    StartResult result;
    // A stop accepted since this start began owns the state now; its caller sees success.
    if (generation_ == generation) {
        setStatus(CoreStatus::disconnected);
        result = std::unexpected(std::move(failure));
    }
    if (done)
        post([done = std::move(done), result = std::move(result)] { done(result); });
}

void voneMger::stop(std::function<void()> done) {
    if (status_ != CoreStatus::connected && status_ != CoreStatus::connecting) {
        if (done)
            post(std::move(done));
        return;
    }
    sendStop([this, done = std::move(done)]() mutable {
        if (done)
            post(std::move(done));
    });
}

void voneMger::sendStop(std::function<void()> then) {
    ++generation_;
    setStatus(CoreStatus::disconnecting);
    std::weak_ptr<void> alive = alive_;
    helper_.call(kStopTimeout, protocol::StopCoreRequest{}, executor_,
                 [this, alive, then = std::move(then)](HelperResult result) mutable {
                     if (!alive.lock())
                         return;
                     if (!result)
                         platform::log::write("VoneVPN stop failed: " + result.error().text());
                     // No generation check: while a stop is in flight the state is
                     // disconnecting, so nothing else can have been accepted.
                     setStatus(CoreStatus::disconnected);
                     then();
                 });
}

void voneMger::refresh(std::function<void(std::optional<HelperError>)> done) {
    if (status_ == CoreStatus::connecting || status_ == CoreStatus::disconnecting) {
        post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    pollCoreStatus(std::move(done));
}

void voneMger::pollCoreStatus(std::function<void(std::optional<HelperError>)> then) {
    if (status_ == CoreStatus::connecting || status_ == CoreStatus::disconnecting)
        return;
    polled_ = true;
    const auto generation = generation_;
    std::weak_ptr<void> alive = alive_;
    helper_.call(kStatusTimeout, protocol::GetCoreStatusRequest{}, executor_,
                 [this, alive, generation, then = std::move(then)](HelperResult result) {
                     if (!alive.lock())
                         return;
                     // Told whatever the answer did to the state, even when it did nothing.
                     struct Finally {
                         const std::function<void(std::optional<HelperError>)>& f;
                         std::optional<HelperError> error;
                         ~Finally() {
                             if (f)
                                 f(std::move(error));
                         }
                     } finally{then, result ? std::nullopt : std::optional(result.error())};
                     if (!result || generation_ != generation)
                         return;
                     const auto* reply = std::get_if<protocol::StatusReply>(&*result);
                     if (!reply)
                         return;
                     auto observed = reply->running ? CoreStatus::connected : CoreStatus::disconnected;
                     if (observed == status_) {
                         if (observed != CoreStatus::connected || reply->run == run_)
                             return;
                         if (run_ == 0 || reply->run == 0) {
                             run_ = reply->run;
                             return;
                         }
                         // Another run than the one connected to: stopped and started again by another
                         // client between two polls. The connection to the old run is over (not lost:
                         // nothing failed); the new run is taken as any core found running is.
                         setStatus(CoreStatus::disconnected);
                     }
                     if (observed == CoreStatus::connected && !controllerIsRoots()) {
                         // Running, but not behind a controller we may hand out: it stays
                         // disconnected for the app, and every poll looks again.
                         if (!std::exchange(unverifiedLogged_, true))
                             platform::log::write("VoneVPN core running, not connected: " +
                                                  CoreError::controllerPortTaken().text());
                         return;
                     }
                     unverifiedLogged_ = false;
                     connectionLost_ =
                         observed == CoreStatus::disconnected && status_ == CoreStatus::connected;
                     // Only the end of the very run this app was connected to explains this loss.
                     lostCoreError_ =
                         connectionLost_ && reply->ended && run_ != 0 && reply->ended->run == run_
                             ? reply->ended->lastError
                             : std::string();
                     setStatus(observed);
                     if (observed == CoreStatus::connected)
                         run_ = reply->run;
                 });
}

} // namespace vonelo::app
