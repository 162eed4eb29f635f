#pragma once

// The app's one way to the privileged helper: one connection per request, exactly
// one completion (reply, transport error or time-out, whichever comes first),
// delivered on the caller's executor after the connection is closed.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_error.hpp"
#include "vonelo/app/helper_setup.hpp"
#include "vonelo/protocol/messages.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vonelo::app {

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

// Where the status probe and the installer look. The machine's by default; tests point
// them at a temp root, where systemctl works offline on the units there.
struct HelperSetupPaths {
    // The units are looked for under this directory, and systemctl is told it when it
    // is not "/" (no running systemd is asked then).
    std::filesystem::path root = "/";
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // The installer that ships with the app; empty: the one beside the running program.
    std::filesystem::path installer;
    // False for a helper that was started by hand on a socket of its own (the window's
    // --socket, a development or demo run): no unit of ours starts it, so there is none to
    // find or approve, and only its answer to the version request decides.
    bool systemUnits = true;
};

// Calls run on a few worker threads of its own (kMaxWorkers at most), made when a call
// finds none free and reused after; each call's I/O ends by its deadline. A call that
// has to wait for a worker still times out on time, from its executor.
//
// The status probe and the two administrator actions run their system tools (systemctl,
// pkexec) on a thread each, so neither the caller's loop nor the request workers wait
// for a password dialog.
class HelperManager : public HelperCaller, public HelperSetup {
  public:
    static constexpr std::size_t kMaxWorkers = 4;

    // The process-wide instance, talking to the system socket unless configureShared()
    // named another one first.
    static HelperManager& shared();
    // Points the process-wide instance at `socketPath` (the window's `--socket`, like
    // `ctl --socket`). Only before the first shared(): afterwards the instance exists and
    // this throws std::logic_error.
    static void configureShared(std::string socketPath);

    // Where a call waits for its answer. A window must not block its loop, so its calls go to worker
    // threads; a terminal command waits for each answer anyway, and starting a thread for its one or two
    // requests costs more than the request.
    enum class Calls { onWorkers, onCallersThread };

    explicit HelperManager(std::string socketPath, HelperSetupPaths setupPaths = {},
                           Calls calls = Calls::onWorkers);
    // Waits for the calls it has taken to complete (each by its deadline), and for the
    // setup tasks it started, and joins its threads.
    ~HelperManager() override;
    HelperManager(const HelperManager&) = delete;
    HelperManager& operator=(const HelperManager&) = delete;

    void call(std::chrono::milliseconds timeout, protocol::Request request, Executor& executor,
              HelperCompletion completion) override;

    // The helper's status in this order: approval pending (its socket unit installed
    // but neither enabled nor active), then the service unit file, then the version
    // request (3 s), then the version itself. No request is sent when an earlier test
    // decides.
    void checkStatus(Executor& executor, std::function<void(HelperStatus)> done) override;
    // pkexec runs the installer as root ("install" or "enable"); pkexec's 126 and 127
    // (dismissed, not authorized) are authorizationDenied, any other failure is
    // installFailed with the installer's last line, or "未知错误" when it said nothing.
    void install(Executor& executor, std::function<void(InstallResult)> done) override;
    void allowInBackground(Executor& executor, std::function<void(InstallResult)> done) override;

    const std::string& socketPath() const { return socketPath_; }
    const HelperSetupPaths& setupPaths() const { return setupPaths_; }
    // How many worker threads it has made so far.
    std::size_t workerCount() const;

  private:
    class Workers;
    class Tasks;
    // Runs `work` on a thread of its own, joined by the destructor at the latest.
    void startTask(std::function<void()> work);
    void runInstaller(std::string verb, Executor& executor, std::function<void(InstallResult)> done);

    std::string socketPath_;
    HelperSetupPaths setupPaths_;
    Calls calls_;
    std::unique_ptr<Workers> workers_;
    std::unique_ptr<Tasks> tasks_;
};

} // namespace vonelo::app
