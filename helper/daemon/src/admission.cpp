/*
 * Decides whether the process that wrote a request may use the helper. A peer must pass a uid
 * gate, fed by the operators file, and then a signature check of its executable; a pidfd ties both
 * to one living process. Connection threads call in here concurrently, so cached signature results
 * and the per-uid rejection windows are kept under locks. A refused peer is logged at a limited
 * rate, while one that exited midway is reported as vanished and not logged.
 */
#include "vonelo/helper/admission.hpp"

#include "vonelo/codesign/codesign.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/platform/unique_fd.hpp"
#include "vonelo/protocol/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vonelo::helper {

namespace {

// Bounded so a stream of rebuilt clients cannot grow the helper without end.
constexpr std::size_t kCacheLimit = 64;

// The pid a pidfd names, from /proc/self/fdinfo; -1 once the process is gone.
std::optional<pid_t> pidOfPidfd(int pidfd) {
    auto info = platform::fs::readFile("/proc/self/fdinfo/" + std::to_string(pidfd));
    if (!info)
        return std::nullopt;
    std::istringstream lines(*info);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("Pid:"))
            return static_cast<pid_t>(std::stol(line.substr(4)));
    return std::nullopt;
}

// Still the same, living process: a pidfd becomes readable when its process exits.
bool stillAlive(int pidfd, pid_t pid) {
    pollfd p{pidfd, POLLIN, 0};
    // The zero timeout makes this a query, not a wait. A poll error counts as not alive, as does
    // an unreadable fdinfo below, since an empty optional equals no pid.
    if (::poll(&p, 1, 0) != 0)
        return false;
    return pidOfPidfd(pidfd) == pid;
}

} // namespace

// An error means the file could not be read; an empty optional means it is absent, a symlink, or
// not a regular file that root alone can write.
std::expected<std::optional<std::string>, std::string>
readTrustedOperatorsText(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO at this path from hanging the open. The checks below use the
    // descriptor, so they judge the very file that is read even if the path is replaced meanwhile.
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP)
            return std::nullopt;
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0)
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return std::nullopt;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(path.string() + ": " + std::strerror(errno));
        if (n == 0)
            break;
        // Tested before appending, so the text never outgrows the limit; a file of exactly that
        // size still passes.
        if (text.size() + static_cast<std::size_t>(n) > kMaxOperatorsFileSize)
            return std::unexpected(path.string() + " is larger than " +
                                   std::to_string(kMaxOperatorsFileSize >> 10) + " KiB");
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::vector<uid_t> parseOperators(std::string_view text) {
    std::vector<uid_t> uids;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // With no '#', find gives npos and the whole line stays. "1000 # laptop" becomes "1000 "
        // here and "1000" after trimming.
        line = line.substr(0, line.find('#'));
        auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        auto last = line.find_last_not_of(" \t\r");
        std::string word = line.substr(first, last - first + 1);
        // Anything but plain digits drops the whole line, so "-1" and "1000 1001" add nobody.
        if (word.empty() || word.size() > 10 ||
            !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        unsigned long uid = std::stoul(word);
        // Ten digits can exceed a 32-bit uid: 4294967296 would be cut to 0, which is root. The
        // bound also excludes 4294967295, the reserved "no uid" value.
        if (uid < static_cast<uid_t>(-1))
            uids.push_back(static_cast<uid_t>(uid));
    }
    return uids;
}

std::vector<uid_t> readOperators(const std::filesystem::path& path) {
    auto text = readTrustedOperatorsText(path);
    // Every failure ends in an empty list, which leaves root as the only uid allowed.
    if (!text || !*text)
        return {};
    return parseOperators(**text);
}

Admission::Admission(const codesign::AnchorStore& anchors, std::filesystem::path operatorsFile)
    : anchors_(anchors), operatorsFile_(std::move(operatorsFile)),
      requirement_(protocol::clientRequirement()) {}

bool Admission::uidAllowed(uid_t uid) const {
    if (uid == 0)
        return true;
    // Read anew on each call, so an edit to the file counts from the next check without a restart.
    auto operators = readOperators(operatorsFile_);
    return std::ranges::find(operators, uid) != operators.end();
}

bool Admission::executableSatisfies(int exeFd) {
    struct stat st{};
    if (::fstat(exeFd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // ctime cannot be set back by anyone, so an edited file never hits the cache.
    FileKey key{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    {
        std::lock_guard lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end())
            return it->second;
    }
    // Runs without the lock so that one verification does not hold up other threads. Two threads
    // may therefore verify the same new file, and both are counted.
    bool satisfied = codesign::verify(exeFd, requirement_, anchors_).satisfied;
    std::lock_guard lock(mutex_);
    ++verifications_;
    if (cache_.size() >= kCacheLimit)
        cache_.clear();
    cache_[key] = satisfied;
    return satisfied;
}

std::optional<std::string> RejectionLog::line(pid_t pid, uid_t uid, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (windows_.size() > 1024)
        std::erase_if(windows_,
                      [&](const auto& entry) { return now - entry.second.start >= std::chrono::seconds(1); });
    Window& window = windows_[uid];
    // A new window resets only the written count; suppressed carries over, so the next line can
    // report it. After three dropped lines, that one ends in "(3 more rejected before it)".
    if (window.written == 0 || now - window.start >= std::chrono::seconds(1)) {
        window.start = now;
        window.written = 0;
    }
    if (window.written >= kBurst) {
        ++window.suppressed;
        return std::nullopt;
    }
    ++window.written;
    std::string text = "VoneloHelper rejected connection from pid " + std::to_string(pid);
    if (window.suppressed > 0)
        text += " (" + std::to_string(std::exchange(window.suppressed, 0)) + " more rejected before it)";
    return text;
}

void Admission::logRejection(pid_t pid, uid_t uid) {
    if (auto text = rejections_.line(pid, uid, RejectionLog::Clock::now()))
        platform::log::write(*text);
}

Verdict Admission::admit(const PeerCredentials& peer) {
    auto reject = [&] {
        logRejection(peer.pid, peer.uid);
        return Verdict::rejected;
    };
    if (peer.pid <= 0 || peer.pidfd < 0 || !uidAllowed(peer.uid))
        return reject();
    // Open the executable first, then make sure the pid still names the process
    // that wrote: a pid reused in between would otherwise lend us its binary.
    platform::UniqueFd exe(
        ::open(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    // A living process whose executable cannot be opened is refused; one that has exited has
    // merely vanished.
    if (!exe)
        return stillAlive(peer.pidfd, peer.pid) ? reject() : Verdict::vanished;
    if (!executableSatisfies(exe.get()))
        return reject();
    return stillAlive(peer.pidfd, peer.pid) ? Verdict::admitted : Verdict::vanished;
}

int Admission::verifications() const {
    std::lock_guard lock(mutex_);
    return verifications_;
}

} // namespace vonelo::helper
