#include "model_parts.hpp"

#include <fstream>
#include <thread>

#include <unistd.h>

namespace standin {

namespace {

// The second statm field counts resident pages, so 2500 pages of 4096 bytes give 10240000. An
// unreadable file gives 0.
long long rssBytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace

Json Model::traffic() {
    std::lock_guard lock(mutex_);
    long long up = script_.trafficUp, down = script_.trafficDown;
    for (const auto& c : connections_)
        if (c.open) {
            up += c.scripted.up;
            down += c.scripted.down;
        }
    return Json{{"up", up}, {"down", down}};
}

Json Model::memory(bool first) {
    // The core's first sample reads zero; later ones are the process's resident size.
    long long inuse = first ? 0 : rssBytes();
    if (!first)
        lastRss_.store(inuse);
    return Json{{"inuse", inuse}, {"oslimit", 0}};
}

void Model::tick(std::chrono::steady_clock::duration elapsed) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Lines are collected under mutex_ and logged after it is released.
    std::vector<std::string> opened;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            if (c.open || c.closed || c.scripted.afterMs > ms)
                continue;
            c.open = true;
            c.start = timestamp();
            const SyntheticConnection& s = c.scripted;
            // The last chain entry leads and the first follows in brackets: [香港-01, GLOBAL] gives
            // GLOBAL[香港-01], and a single entry stands alone.
            std::string using_ = s.chains.empty() ? "DIRECT" : s.chains.back();
            if (s.chains.size() > 1)
                using_ += "[" + s.chains.front() + "]";
            opened.push_back("[" + std::string(s.network == "udp" ? "UDP" : "TCP") + "] " + s.sourceIp + ":" +
                             s.sourcePort + " --> " + (s.host.empty() ? s.destinationIp : s.host) + ":" +
                             s.destinationPort + " match " + s.rule +
                             (s.rulePayload.empty() ? "" : "(" + s.rulePayload + ")") + " using " + using_);
        }
    }
    for (const auto& line : opened)
        logFiltered(Level::Info, line);
}

void Model::startTimeline() {
    std::thread([this] {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        auto nextSecond = started + std::chrono::seconds(1);
        auto nextLog = started + std::chrono::milliseconds(script_.logIntervalMs);
        std::size_t logIndex = 0;
        for (;;) {
            tick(Clock::now() - started);
            auto now = Clock::now();
            if (now >= nextSecond) {
                std::lock_guard lock(mutex_);
                uploadTotal_ += script_.trafficUp;
                downloadTotal_ += script_.trafficDown;
                for (auto& c : connections_)
                    if (c.open) {
                        c.scripted.upload += c.scripted.up;
                        c.scripted.download += c.scripted.down;
                        uploadTotal_ += c.scripted.up;
                        downloadTotal_ += c.scripted.down;
                    }
                // Advancing from the previous due time, not from now, keeps the rate free of
                // drift; a late loop catches up one second per pass.
                nextSecond += std::chrono::seconds(1);
            }
            if (!script_.logs.empty() && now >= nextLog) {
                // The index wraps, so the script repeats; the empty check above also prevents a
                // modulo by zero.
                const ScriptedLog& line = script_.logs[logIndex++ % script_.logs.size()];
                logFiltered(line.level, line.message);
                nextLog += std::chrono::milliseconds(script_.logIntervalMs);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
}

} // namespace standin
