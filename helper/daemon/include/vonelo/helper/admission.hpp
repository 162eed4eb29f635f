#pragma once

// Who may talk to the helper: the maker's signed app, run by root or by a user the
// installer recorded as an operator. Judged per message, by the process that wrote it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace vonelo::codesign {
class AnchorStore;
}

namespace vonelo::helper {

// Where the installer records the uids allowed to drive the helper.
inline constexpr std::string_view kDefaultOperatorsFile = "/etc/VoneloVPN/operators";

// What the kernel attached to a message: SCM_CREDENTIALS and SCM_PIDFD.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    int pidfd = -1; // borrowed
};

class Admission {
  public:
    Admission(const codesign::AnchorStore& anchors, std::filesystem::path operatorsFile);

    // True when the writer may be served. A refusal is logged with the pid.
    bool admit(const PeerCredentials& peer);

    // How many signature checks ran (cache misses); for tests.
    int verifications() const;

    // Root or a listed operator. Checked once more at connect time, so that other
    // users cannot hold the helper's connection threads with requests never finished.
    bool uidAllowed(uid_t uid) const;

  private:
    bool executableSatisfies(int exeFd);

    using FileKey = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
    const codesign::AnchorStore& anchors_;
    std::filesystem::path operatorsFile_;
    std::string requirement_;
    mutable std::mutex mutex_;
    std::map<FileKey, bool> cache_;
    int verifications_ = 0;
};

// The uids listed in an operators file: one decimal uid a line, '#' starts a comment.
// The file counts only when root owns it and nobody else may write it.
std::vector<uid_t> readOperators(const std::filesystem::path& path);

} // namespace vonelo::helper
