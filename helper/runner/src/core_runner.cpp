#include "vonelo/helper/core_runner.hpp"

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/codesign/codesign.hpp"
#include "vonelo/helper/texts.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/log.hpp"
#include "vonelo/platform/process.hpp"
#include "vonelo/protocol/identity.hpp"
#include "vonelo/protocol/messages.hpp"

#include <algorithm>
#include <climits>
#include <random>
#include <thread>
#include <vector>

namespace vonelo::helper {

namespace fs = platform::fs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr mode_t kDirectoryMode = 0755;
// The core's home: the core keeps subscriptions (servers, passwords, the subscription's own token) and its
// cache there, and writes those files open to everyone unless its umask says otherwise.
constexpr mode_t kCoreHomeMode = 0700;
constexpr mode_t kCoreFileModeMask = 077;
constexpr mode_t kCoreMode = 0755;
// A fresh copy stays private to root until its signature has been checked.
constexpr mode_t kUnverifiedCoreMode = 0700;
constexpr mode_t kConfigMode = 0600;
// The log names every destination the user visits.
constexpr mode_t kLogMode = 0600;
constexpr mode_t kGeoDataMode = 0600;

// A run number unlike `previous`: 1 .. protocol::kMaxRun.
std::uint64_t drawRunNumber(std::uint64_t previous) {
    static std::mt19937_64 numbers{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> pick(1, protocol::kMaxRun);
    std::uint64_t run = pick(numbers);
    while (run == previous)
        run = pick(numbers);
    return run;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// A signed 32-bit decimal: an optional sign, then digits only, within range.
std::optional<std::int32_t> parsePid(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        if (value > std::int64_t{INT32_MAX} + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string tunDevice(std::string_view log) {
    auto at = log.find(kReadinessLine);
    if (at == std::string_view::npos)
        return {};
    auto rest = log.substr(at + kReadinessLine.size());
    if (!rest.starts_with(": "))
        return {};
    rest.remove_prefix(2);
    auto end = rest.find('(');
    if (end == std::string_view::npos)
        return {};
    auto name = rest.substr(0, end);
    // What the kernel refuses in a device's name: '/', ':', what its isspace() holds (including
    // Latin-1's no-break space byte), a NUL, "." and ".."; '%' only ever stands in a name pattern.
    constexpr std::size_t kMaxInterfaceName = 15;
    constexpr std::string_view kNeverInAName("/:% \t\n\v\f\r\0\xA0", 12);
    if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == ".." ||
        name.find_first_of(kNeverInAName) != std::string_view::npos)
        return {};
    return std::string(name);
}

namespace {

// The value of `key` in a line of the core's log (key=value pairs, a value quoted as Go quotes it when it
// holds a space or a quote); empty when the line has no such key.
std::string logField(std::string_view line, std::string_view key) {
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const std::size_t equals = line.find('=', at);
        const std::size_t space = line.find(' ', at);
        if (equals == std::string_view::npos || (space != std::string_view::npos && space < equals))
            return {}; // not a key=value line
        const std::string_view name = line.substr(at, equals - at);
        at = equals + 1;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size()) {
                    const char escaped = line[++at];
                    value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                    if (escaped != 'n' && escaped != 't' && escaped != '"' && escaped != '\\')
                        value.insert(value.size() - 1, 1, '\\'); // \u00e9 and the like stay as written
                } else {
                    value += line[at];
                }
            }
            ++at;
        } else {
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = line.substr(at, end - at);
            at = end;
        }
        if (name == key)
            return value;
    }
    return {};
}

// Cut to at most `bytes` without splitting a character.
std::string cutAtCharacter(std::string text, std::size_t bytes) {
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

} // namespace

std::string lastCoreError(std::string_view log) {
    const std::string text = platform::decodeUtf8Lossy(log);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t start = rest.rfind('\n');
        const std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
        std::string message;
        if (line.starts_with("panic: ") || line.starts_with("fatal error: ")) {
            message = line;
        } else if (const std::string level = logField(line, "level"); level == "error" || level == "fatal") {
            message = logField(line, "msg");
            if (message.empty())
                message = line;
        }
        // A message may hold a line break of its own; the user sees one line.
        std::ranges::replace(message, '\n', ' ');
        std::erase(message, '\r');
        if (!message.empty())
            return cutAtCharacter(std::move(message), kLastErrorBytes);
    }
    return {};
}

namespace {

std::optional<fs::Identity> asFsIdentity(const std::optional<CallerIdentity>& caller) {
    if (!caller)
        return std::nullopt;
    return fs::Identity{caller->uid, caller->gid};
}

} // namespace

CorePaths::CorePaths(std::filesystem::path support)
    : supportDir(std::move(support)), binDir(supportDir / "bin"), coreDir(supportDir / "core"),
      coreBinary(binDir / "mihomo"), configFile(coreDir / "config.yaml"), logFile(coreDir / "mihomo.log"),
      pidFile(supportDir / "core.pid"), backupFile(supportDir / "dns-backup.json") {}

std::shared_ptr<CoreRunner> CoreRunner::create(CoreRunnerOptions options) {
    std::shared_ptr<CoreRunner> runner(new CoreRunner(std::move(options)));
    runner->queue_.sync([&] { runner->cleanUpStaleCore(); });
    return runner;
}

CoreRunner::CoreRunner(CoreRunnerOptions options)
    : options_(std::move(options)), paths_(options_.supportDir),
      anchors_(options_.anchors ? *options_.anchors : codesign::compiledAnchors()),
      dns_(paths_.backupFile, options_.preferences, options_.flushCaches, std::string(kCoreDNSAddress)) {}

CoreRunner::~CoreRunner() = default;

void CoreRunner::cleanUpStaleCore() {
    std::vector<platform::ProcessHandle> stale;
    if (auto text = fs::readFile(paths_.pidFile); text && platform::utf8::isValid(*text)) {
        if (auto pid = parsePid(trim(*text))) {
            // Held before its executable is looked at, so the signals reach that very
            // process even if it ends and its pid is given to another meanwhile.
            auto process = platform::ProcessHandle::open(*pid);
            auto path = fs::executablePathOfPid(*pid);
            if (process && path && *path == paths_.coreBinary.string())
                stale.push_back(std::move(*process));
        }
    }
    // A core whose pid never reached the file (the helper died in between, or the file
    // was lost) is found by what it runs: nothing but a core runs the installed copy.
    for (auto& process : platform::ProcessHandle::openAllRunning(paths_.coreBinary))
        stale.push_back(std::move(process));
    if (!stale.empty()) {
        for (const auto& process : stale)
            process.terminate();
        std::this_thread::sleep_for(kStaleCoreGrace);
        for (const auto& process : stale)
            process.kill();
    }
    (void)fs::removeItem(paths_.pidFile);
    dns_.restore();
}

std::expected<void, std::string> CoreRunner::start(const std::string& corePath,
                                                   const std::string& resourceDir, const std::string& config,
                                                   std::optional<CallerIdentity> caller) {
    LaunchResult launched =
        queue_.sync([&] { return prepareAndLaunch(corePath, resourceDir, config, caller); });
    if (!launched)
        return std::unexpected(std::move(launched.error()));
    const CoreProcess& process = *launched;
    if (auto ready = waitForTunReady(process); !ready) {
        queue_.sync([&] { stopIfCurrent(process); });
        return ready;
    }
    return queue_.sync([&] { return finishStart(process); });
}

LaunchResult CoreRunner::prepareAndLaunch(const std::string& corePath, const std::string& resourceDir,
                                          const std::string& config,
                                          const std::optional<CallerIdentity>& caller) {
    // The daemon is ending: a core launched now would outlive it unsupervised.
    if (shutDown_)
        return std::unexpected(std::string(texts::kCancelled));
    stop();
    const std::string prepareFailed(texts::kPrepareFailed);
    // Also narrows a home an earlier version left open.
    for (const auto& [dir, mode] :
         {std::pair{paths_.supportDir, kDirectoryMode}, std::pair{paths_.binDir, kDirectoryMode},
          std::pair{paths_.coreDir, kCoreHomeMode}})
        if (auto made = fs::createDirectory(dir, {mode, 0, 0}); !made)
            return std::unexpected(prepareFailed + made.error());
    if (auto installed = installCore(corePath, caller); !installed)
        return std::unexpected(prepareFailed + installed.error());
    // Written anew at every start, and no core outlives a reboot: not worth a flush on each connect.
    if (auto written =
            fs::writeAtomically(paths_.configFile, config, kConfigMode, fs::Durability::thisBootOnly);
        !written)
        return std::unexpected(prepareFailed + written.error());
    copyGeoData(resourceDir, caller);
    if (auto verified = verifyCore(); !verified)
        return std::unexpected(std::move(verified.error()));
    auto launched = launchCore();
    if (launched)
        runOwner_ = caller ? std::optional<std::uint32_t>(caller->uid) : std::nullopt;
    return launched;
}

std::expected<void, std::string> CoreRunner::installCore(const std::string& corePath,
                                                         const std::optional<CallerIdentity>& caller) {
    // Opened once, as the sender of the request; hash and copy read this descriptor,
    // so the file checked is the file copied, whatever happens to the path meanwhile.
    auto source = fs::openRegularFile(corePath, asFsIdentity(caller), kMaxCoreSize);
    if (source) {
        if (auto incoming = codesign::codeHash(source->fd.get())) {
            auto installed = codesign::codeHash(paths_.coreBinary);
            if (installed && *installed == *incoming)
                return {};
        }
    }
    verifiedCoreHash_.reset();
    if (fs::itemExists(paths_.coreBinary))
        if (auto removed = fs::removeItem(paths_.coreBinary); !removed)
            return removed;
    if (!source)
        return std::unexpected(std::move(source.error()));
    ++copies_;
    if (auto copied =
            fs::replaceWithCopy(source->fd.get(), paths_.coreBinary, kUnverifiedCoreMode, kMaxCoreSize);
        !copied)
        return copied;
    return fs::setAttributes(paths_.coreBinary, {kUnverifiedCoreMode, 0, 0});
}

void CoreRunner::copyGeoData(const std::string& resourceDir, const std::optional<CallerIdentity>& caller) {
    // As the sender, links are followed with the sender's rights (packagers link the
    // files from a shared folder); as the helper itself (root), they are not followed.
    const fs::Links links = caller ? fs::Links::follow : fs::Links::refuse;
    for (const char* name : kGeoDataFiles) {
        auto source = std::filesystem::path(resourceDir + "/" + name);
        auto target = std::filesystem::path(paths_.coreDir.string() + "/" + name);
        // Unreadable, missing, too large or not a plain file: skipped, and the copy the
        // core has keeps serving it.
        auto file = fs::openRegularFile(source, asFsIdentity(caller), kMaxGeoDataSize, links);
        if (!file)
            continue;
        if (auto targetSize = fs::fileSize(target); targetSize && *targetSize == file->size)
            continue;
        // The copy is for the core (root) alone, whatever the source's mode; it replaces
        // the old one only once complete.
        (void)fs::replaceWithCopy(file->fd.get(), target, kGeoDataMode, kMaxGeoDataSize);
    }
}

std::expected<void, std::string> CoreRunner::verifyCore() {
    const auto rejected = std::unexpected(std::string(texts::kCoreSignatureRejected));
    // Our own root-owned copy; hash and validation read one descriptor of it.
    auto installed = fs::openRegularFile(paths_.coreBinary, std::nullopt, kMaxCoreSize, fs::Links::refuse);
    std::optional<codesign::CodeHash> hash;
    if (installed)
        hash = codesign::codeHash(installed->fd.get());
    if (!hash) {
        (void)fs::removeItem(paths_.coreBinary);
        return rejected;
    }
    if (verifiedCoreHash_ && *verifiedCoreHash_ == *hash)
        return {};
    ++validations_;
    codesign::Verdict verdict = codesign::verify(installed->fd.get(), protocol::coreRequirement(), anchors_);
    // The hash that counts is the one of the code directory that was validated.
    if (!verdict || verdict.codeHash != hash || !fs::setAttributes(paths_.coreBinary, {kCoreMode, 0, 0})) {
        // Never leave a copy behind that failed its check.
        (void)fs::removeItem(paths_.coreBinary);
        return rejected;
    }
    verifiedCoreHash_ = *hash;
    return {};
}

LaunchResult CoreRunner::launchCore() {
    (void)fs::createEmptyFile(paths_.logFile, kLogMode);
    auto log = fs::openForAppending(paths_.logFile);
    if (!log)
        return std::unexpected(std::string(texts::kCoreLogNotCreated));

    // The termination handler must know which process ended, but the handle exists
    // only once the launch returns; the handler reads this slot on the queue, which
    // runs only after this function has filled it.
    auto slot = std::make_shared<std::weak_ptr<platform::ChildProcess>>();
    std::weak_ptr<CoreRunner> weakRunner = weak_from_this();
    auto onTermination = [weakRunner, slot](int) {
        auto runner = weakRunner.lock();
        if (!runner)
            return;
        runner->queue_.async([weakRunner, slot] {
            auto strong = weakRunner.lock();
            if (!strong)
                return;
            if (auto process = slot->lock())
                strong->handleTermination(process);
        });
    };

    platform::SpawnOptions spawn;
    spawn.executable = paths_.coreBinary;
    spawn.arguments = {"-d", paths_.coreDir.string(), "-f", paths_.configFile.string()};
    spawn.workingDirectory = paths_.coreDir;
    spawn.outputFd = log->get();
    spawn.fileModeMask = kCoreFileModeMask;
    spawn.keptCapabilities = kCoreCapabilities;
    // The pid is on disk before the core runs a single instruction of its own, so a
    // helper that dies at any point after this can always find it again.
    bool pidRecorded = false;
    auto recordPid = [&](pid_t pid) -> std::expected<void, std::string> {
        // For the helper's own restart: the core it names does not outlive a reboot.
        auto written =
            fs::writeAtomically(paths_.pidFile, std::to_string(pid), 0644, fs::Durability::thisBootOnly);
        pidRecorded = written.has_value();
        return written;
    };
    auto child = platform::ChildProcess::spawn(spawn, onTermination, recordPid);
    log->reset(); // the core has its own copy
    if (!child) {
        if (pidRecorded) // the exec failed after the pid was written
            (void)fs::removeItem(paths_.pidFile);
        return std::unexpected(std::string(texts::kCoreStartFailed) + child.error());
    }

    process_ = std::make_shared<platform::ChildProcess>(std::move(*child));
    *slot = process_;
    run_ = drawRunNumber(run_);
    ended_.reset();
    return process_;
}

std::expected<void, std::string> CoreRunner::waitForTunReady(const CoreProcess& process) const {
    const auto deadline = Clock::now() + options_.readinessTimeout;
    // Watched before the first read, so a line written in between still wakes the wait.
    fs::WriteWatch logWritten(paths_.logFile);
    while (Clock::now() < deadline) {
        // Decoded with replacements: one byte the core printed that is not UTF-8 (a name from a
        // profile, say) must not hide the readiness line that follows it.
        const std::string text =
            platform::decodeUtf8Lossy(fs::readFile(paths_.logFile).value_or(std::string()));
        if (text.find(kReadinessLine) != std::string::npos)
            return {};
        std::string_view rest = text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.find(kTunErrorLine) != std::string_view::npos)
                return std::unexpected(std::string(texts::kTunFailed) + "\n" + std::string(line));
        }
        if (!process->isRunning())
            return std::unexpected(std::string(texts::kCoreStartFailed) + "\n" + logTail(kLogTailBytes));
        // At most one poll interval; sooner when the core writes its log.
        logWritten.waitFor(kReadinessPoll);
    }
    return std::unexpected(std::string(texts::kCoreStartTimedOut) + "\n" + logTail(kLogTailBytes));
}

std::string CoreRunner::logTail(std::size_t bytes) const {
    return platform::decodeUtf8Lossy(fs::readFileTail(paths_.logFile, bytes).value_or(std::string()));
}

std::expected<void, std::string> CoreRunner::finishStart(const CoreProcess& process) {
    if (shutDown_ || !process_ || process_ != process || !process->isRunning())
        return std::unexpected(std::string(texts::kCancelled));
    // With systemd-resolved the core's DNS goes on the core's own device alone.
    if (dns_.takeOver(kCoreDNSAddress, tunDevice(fs::readFile(paths_.logFile).value_or(std::string())))) {
        platform::log::write("VoneloHelper core started pid=" + std::to_string(process->pid()));
        return {};
    }
    stop();
    return std::unexpected(std::string(texts::kDnsTakeoverFailed));
}

void CoreRunner::stopIfCurrent(const CoreProcess& process) {
    if (!process_ || process_ != process)
        return;
    if (process->isRunning()) {
        stop();
        return;
    }
    process_.reset();
    (void)fs::removeItem(paths_.pidFile);
}

void CoreRunner::stop() {
    if (!process_) {
        dns_.restore();
        return;
    }
    CoreProcess process = std::move(process_);
    process_.reset();
    if (process->isRunning()) {
        process->terminate();
        const auto deadline = Clock::now() + kStopGrace;
        // Each look waits at most the poll interval, and ends as soon as the core is gone.
        while (process->isRunning() && Clock::now() < deadline)
            process->waitFor(kStopPoll);
        if (process->isRunning())
            process->kill();
    }
    (void)fs::removeItem(paths_.pidFile);
    dns_.restore();
    platform::log::write("VoneloHelper core stopped");
}

void CoreRunner::handleTermination(const CoreProcess& process) {
    if (!process_ || process_ != process)
        return;
    process_.reset();
    (void)fs::removeItem(paths_.pidFile);
    dns_.restore();
    ended_ = protocol::RunEnd{
        run_, lastCoreError(fs::readFileTail(paths_.logFile, kLastErrorScanBytes).value_or(std::string()))};
    endedRunOwner_ = runOwner_;
    platform::log::write("VoneloHelper core exited unexpectedly status=" +
                         std::to_string(process->terminationStatus().value_or(-1)));
}

void CoreRunner::shutDown() {
    shutDown_ = true;
    stop();
}

bool CoreRunner::isRunning() const {
    return process_ && process_->isRunning();
}

std::uint64_t CoreRunner::runNumber() const {
    return isRunning() ? run_ : 0;
}

std::optional<protocol::RunEnd> CoreRunner::lastRunEnd(std::optional<std::uint32_t> askingUser) const {
    if (isRunning() || !ended_ || askingUser != endedRunOwner_)
        return std::nullopt;
    return ended_;
}

} // namespace vonelo::helper
