#pragma once

// Whether the privileged helper is installed, allowed to run and current, and the two
// administrator actions that change that. The status screen works against this
// interface; HelperManager is the real one, tests put a fake here.

#include "vonelo/app/executor.hpp"
#include "vonelo/app/helper_error.hpp"

#include <expected>
#include <functional>

namespace vonelo::app {

enum class HelperStatus {
    upToDate,         // allowed, its service unit is there, and it answers the expected version
    notInstalled,     // no unit, no answer, an error or another version
    awaitingApproval, // installed, but the user has not allowed it to run (its socket is neither enabled nor
                      // active)
};

using InstallResult = std::expected<void, HelperError>;

class HelperSetup {
  public:
    virtual ~HelperSetup() = default;
    // Never fails: every failure on the way is notInstalled. `done` runs once, on `executor`.
    virtual void checkStatus(Executor& executor, std::function<void(HelperStatus)> done) = 0;
    // Installs the helper that ships with the app, with an administrator's authorization.
    // Fails with authorizationDenied (dismissed or refused) or installFailed.
    virtual void install(Executor& executor, std::function<void(InstallResult)> done) = 0;
    // Lets the installed helper run in the background (enables and starts its socket), with
    // an administrator's authorization; the same failures as install.
    virtual void allowInBackground(Executor& executor, std::function<void(InstallResult)> done) = 0;
};

} // namespace vonelo::app
