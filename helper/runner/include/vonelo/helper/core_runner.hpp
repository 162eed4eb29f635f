#pragma once

// Owns the life of the proxy core inside the root helper: installs and checks a
// root-owned copy of the core, writes its configuration, launches it with its
// output in a log, waits for its TUN adapter, hands the system DNS over and back,
// and repairs what an earlier helper run left behind.

#include "vonelo/helper/dns_manager.hpp"
#include "vonelo/helper/serial_queue.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/build_constants.hpp"
#include "vonelo/protocol/messages.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::codesign {
class AnchorStore;
}
namespace vonelo::platform {
class ChildProcess;
}

namespace vonelo::helper {

inline constexpr std::string_view kDefaultSupportDir = protocol::kHelperStateDirectory;
inline constexpr std::string_view kCoreQueueLabel = "us.moltenreed.Vonelo.Helper.core";
inline constexpr std::string_view kCoreDNSAddress = "198.18.0.2";
inline constexpr const char* kGeoDataFiles[] = {"geoip.dat", "geosite.dat", "Country.mmdb"};

inline constexpr std::chrono::milliseconds kReadinessTimeout{15000};
inline constexpr std::chrono::milliseconds kReadinessPoll{50};
inline constexpr std::chrono::milliseconds kStopGrace{3000};
inline constexpr std::chrono::milliseconds kStopPoll{100};
inline constexpr std::chrono::milliseconds kStaleCoreGrace{500};
inline constexpr std::size_t kLogTailBytes = 2000;
// Largest files a start request may name: the core, and each geodata file.
inline constexpr std::uint64_t kMaxCoreSize = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxGeoDataSize = std::uint64_t{64} << 20;
inline constexpr std::string_view kReadinessLine = "Tun adapter listening at";
inline constexpr std::string_view kTunErrorLine = "Start TUN listening error";

// The name of the device the core brought up, from its readiness line
// ("… Tun adapter listening at: Meta([198.18.0.1/30],[]), mtu: …"); empty when the log has
// no such line or the name is no interface name.
std::string tunDevice(std::string_view log);

// The last error the core wrote in `log`, for a user whose connection it ended: the message of its last
// line at level error or fatal, or the last line of a Go runtime failure ("panic: …", "fatal error: …").
// Empty when it wrote none; valid UTF-8 and at most kLastErrorBytes long (cut at a character).
inline constexpr std::size_t kLastErrorBytes = 500;
// How much of the log's end is searched for it: the end of a long session's log, not all of it.
inline constexpr std::size_t kLastErrorScanBytes = 64 * 1024;
std::string lastCoreError(std::string_view log);

// The core stays root, but keeps only what it uses, with no_new_privs: CAP_NET_ADMIN for the TUN
// device, its addresses, routes and rules and the sockets' marks; CAP_NET_RAW for raw and bound-to-device
// sockets; CAP_NET_BIND_SERVICE for a DNS or proxy listener below 1024. CAP_SYS_PTRACE and
// CAP_DAC_READ_SEARCH are kept only for the rules that match a local process (PROCESS-NAME,
// PROCESS-PATH): the core then lists /proc/<pid>/fd of the user's processes and reads those links and
// their exe; the kernel lets only a process that may trace the owner follow the links, and only the owner
// or CAP_DAC_READ_SEARCH list the directory (0500, owned by the process's user). Without either such rules
// silently match nothing. The price: the core can still read any file, but it writes only what root
// owns. Gone are, among others, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN, CAP_SYS_ADMIN, CAP_SYS_MODULE,
// CAP_SETUID and CAP_KILL.
inline constexpr std::uint64_t kCoreCapabilities =
    platform::capability::netAdmin | platform::capability::netRaw | platform::capability::netBindService |
    platform::capability::sysPtrace | platform::capability::dacReadSearch;

// Who sent a start request: the files it names are opened with this user's rights,
// never with the helper's.
struct CallerIdentity {
    // The system's numeric user and group ids.
    std::uint32_t uid;
    std::uint32_t gid;
};

// The files of the support directory, each one path component below its parent.
struct CorePaths {
    explicit CorePaths(std::filesystem::path supportDir = std::filesystem::path(kDefaultSupportDir));

    std::filesystem::path supportDir;
    std::filesystem::path binDir;
    std::filesystem::path coreDir;
    std::filesystem::path coreBinary;
    std::filesystem::path configFile;
    std::filesystem::path logFile;
    std::filesystem::path pidFile;
    std::filesystem::path backupFile;
};

struct CoreRunnerOptions {
    std::filesystem::path supportDir = std::filesystem::path(kDefaultSupportDir);
    // Where the DNS takeover edits the system's settings.
    PreferencesFactory preferences;
    CacheFlusher flushCaches = vonelo::helper::flushCaches;
    // Anchor the core's signature must chain to; the compiled-in maker's anchor by default.
    const codesign::AnchorStore* anchors = nullptr;
    // Readiness time-out; the default is the product's. Tests may shorten it.
    std::chrono::milliseconds readinessTimeout = kReadinessTimeout;
};

using CoreProcess = std::shared_ptr<platform::ChildProcess>;

// The queued part of a start: the launched core, or the message that ends the start.
using LaunchResult = std::expected<CoreProcess, std::string>;

class CoreRunner : public std::enable_shared_from_this<CoreRunner> {
  public:
    // Creates the runner and, before returning, repairs an earlier run on the queue:
    // a core left running is killed, its pid file removed, the DNS restored.
    static std::shared_ptr<CoreRunner> create(CoreRunnerOptions options);
    ~CoreRunner();

    // Called on a requesting thread, never on the queue. Success means the core runs,
    // its TUN adapter listens and the system DNS points at it; the error is the message
    // the reply carries. The core and the geodata are opened as `caller` (the helper
    // itself when not given), so a request reaches no file its sender could not read.
    std::expected<void, std::string> start(const std::string& corePath, const std::string& resourceDir,
                                           const std::string& config,
                                           std::optional<CallerIdentity> caller = std::nullopt);

    // Both must run on queue().
    void stop();
    bool isRunning() const;
    // The number of the run under way, 0 when no core runs; also on queue(). Each launch draws a new one
    // (random, never 0, at most protocol::kMaxRun), so neither a stop and a start between two of a
    // client's looks nor a restart of the helper can pass for the run that client saw.
    std::uint64_t runNumber() const;
    // How the last run ended when nobody stopped it (it crashed, or quit on its own), for the user who
    // started it and while no core runs; nothing for anyone else: the core's errors name what its user
    // visited. Also on queue().
    std::optional<protocol::RunEnd> lastRunEnd(std::optional<std::uint32_t> askingUser) const;

    // Must run on queue(); for the daemon's own end (SIGTERM). Stops the core as stop()
    // does and leaves the runner shut down: a start whose queued steps run afterwards
    // launches nothing and answers "连接已取消".
    void shutDown();

    SerialQueue& queue() { return queue_; }
    const CorePaths& paths() const { return paths_; }

    // How often a core was copied in and fully validated; read on queue().
    int copyCount() const { return copies_; }
    int validationCount() const { return validations_; }

    // Exposed for tests of the readiness rules. The error is the message that ends the start.
    std::expected<void, std::string> waitForTunReady(const CoreProcess& process) const;
    std::string logTail(std::size_t bytes) const;

  private:
    explicit CoreRunner(CoreRunnerOptions options);

    void cleanUpStaleCore();
    LaunchResult prepareAndLaunch(const std::string& corePath, const std::string& resourceDir,
                                  const std::string& config, const std::optional<CallerIdentity>& caller);
    std::expected<void, std::string> installCore(const std::string& corePath,
                                                 const std::optional<CallerIdentity>& caller);
    void copyGeoData(const std::string& resourceDir, const std::optional<CallerIdentity>& caller);
    std::expected<void, std::string> verifyCore();
    LaunchResult launchCore();
    std::expected<void, std::string> finishStart(const CoreProcess& process);
    void stopIfCurrent(const CoreProcess& process);
    void handleTermination(const CoreProcess& process);

    CoreRunnerOptions options_;
    CorePaths paths_;
    const codesign::AnchorStore& anchors_;
    DNSManager dns_;
    CoreProcess process_;
    std::uint64_t run_ = 0;
    // Who started the run under way (none when the helper itself did), and how the last run ended.
    std::optional<std::uint32_t> runOwner_;
    std::optional<std::uint32_t> endedRunOwner_;
    std::optional<protocol::RunEnd> ended_;
    std::optional<std::array<std::uint8_t, 32>> verifiedCoreHash_;
    bool shutDown_ = false;
    int copies_ = 0;
    int validations_ = 0;
    // Last member: the worker must stop before the state it touches goes away.
    SerialQueue queue_{std::string(kCoreQueueLabel)};
};

} // namespace vonelo::helper
