#pragma once

// Files the backends keep for themselves: the lock that serialises editors and the
// state a takeover leaves for its restore. Both live in places root shares with nobody
// (/run), and are still opened without following a link, so a planted one cannot make
// the helper lock or read a file of someone else's choosing.

#include "vonelo/helper/network_preferences.hpp"
#include "vonelo/platform/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vonelo::helper {

// Holds an exclusive flock(2) on `path` (created 0600 when missing) until the returned
// descriptor is closed; waits while another editor holds it. The kernel drops the lock
// when its holder dies, so a killed helper never leaves it taken.
std::expected<platform::UniqueFd, std::string> lockExclusively(const std::filesystem::path& path);

// The content of a state file; nothing when there is none, or when it is not a regular
// file that only this process's user could have written.
std::optional<std::string> readPrivateFile(const std::filesystem::path& path);

// What every backend that keeps files shares: a handle is its own current set, editors
// are serialised by a lock file (see lockExclusively), and the last failure is kept in
// words for the log.
class LockedPreferences : public NetworkPreferences, public NetworkSet {
  public:
    explicit LockedPreferences(std::filesystem::path lockFile) : lockFile_(std::move(lockFile)) {}

    void setPurpose(EditPurpose purpose) override { purpose_ = purpose; }
    bool lock() override;
    bool unlock() override;
    NetworkSet* currentSet() override { return this; }
    std::string failureReason() const override { return failure_; }

  protected:
    // Keeps `reason` as the failure and returns false, for `return fail(...)`.
    bool fail(std::string reason) {
        failure_ = std::move(reason);
        return false;
    }

    // Nothing when the handle was not told why it is edited.
    std::optional<EditPurpose> purpose_;

  private:
    std::filesystem::path lockFile_;
    platform::UniqueFd lockFd_;
    std::string failure_;
};

} // namespace vonelo::helper
