#pragma once

// Who may talk to the helper: the maker's signed app, run by root or by a user the
// installer recorded as an operator. Judged per message, by the process that wrote it.

#include "vonelo/protocol/build_constants.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vonelo::codesign {
class AnchorStore;
}

namespace vonelo::helper {

// Where the installer records the uids allowed to drive the helper.
inline constexpr std::string_view kDefaultOperatorsFile = protocol::kOperatorsFile;

// What the kernel attached to a message: SCM_CREDENTIALS and SCM_PIDFD.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    int pidfd = -1; // borrowed
};

// Any local user can knock as fast as the kernel lets them; the system log must not
// pay for it. At most kBurst rejection lines a second are written for each uid; the
// rest are counted, and the count rides on the next line written for that uid.
class RejectionLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 5;

    // The line to write for this rejection, or nothing when it is suppressed.
    std::optional<std::string> line(pid_t pid, uid_t uid, Clock::time_point now);

  private:
    struct Window {
        Clock::time_point start;
        int written = 0;
        std::uint64_t suppressed = 0;
    };
    std::mutex mutex_;
    std::unordered_map<uid_t, Window> windows_;
};

enum class Verdict {
    admitted,
    rejected, // a check failed: logged
    vanished, // the writer is gone before it could be judged: dropped without a word
};

class Admission {
  public:
    Admission(const codesign::AnchorStore& anchors, std::filesystem::path operatorsFile);

    // Judges the writer. A failed check is logged with the pid (rate-limited per uid);
    // a writer that has simply exited is not a failed check.
    Verdict admit(const PeerCredentials& peer);

    // Writes the rejection line for this writer, unless its uid is over its share.
    void logRejection(pid_t pid, uid_t uid);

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
    RejectionLog rejections_;
};

// The largest operators file anyone reads. A list of uids with comments stays far below it;
// what is larger is refused whole, never read in part (a uid past a cut would silently not count).
inline constexpr std::size_t kMaxOperatorsFileSize = std::size_t{1} << 20;

// The whole text of an operators file that counts: a regular file (not a link) that root owns
// and nobody else may write. Nothing when it is missing or does not count; an error when it
// cannot be read or is larger than kMaxOperatorsFileSize.
std::expected<std::optional<std::string>, std::string>
readTrustedOperatorsText(const std::filesystem::path& path);
// The uids an operators text lists: one decimal uid a line, '#' starts a comment.
std::vector<uid_t> parseOperators(std::string_view text);
// The uids of an operators file that counts; none for one that does not, cannot be read or is
// too large (the helper fails closed).
std::vector<uid_t> readOperators(const std::filesystem::path& path);

} // namespace vonelo::helper
