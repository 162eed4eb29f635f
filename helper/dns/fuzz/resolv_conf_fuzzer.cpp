// Reads arbitrary text as a resolv.conf and puts servers in and back as a takeover and a restore do.
// Whatever the file holds, every server read must be writable again, a takeover must leave the core's
// address as the only server and every other line where it was, and the restore must bring back exactly
// the servers read before: a file we cannot put back is a machine left without its DNS.

#include "vonelo/helper/resolv_conf_preferences.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s for:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The lines that are not nameserver lines, as written, in order.
Strings otherLines(std::string_view text) {
    Strings lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(at, end - at));
        if (vonelo::helper::resolvConfServers(line).empty())
            lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vonelo::helper::resolvConfServers;
    using vonelo::helper::withResolvConfServers;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const Strings servers = resolvConfServers(text);
    for (const auto& server : servers) {
        if (server.empty() ||
            server.find_first_of(std::string_view(" \t\r\n\v\f\x7f", 7)) != std::string::npos)
            fail("a server read is not one word", text);
    }
    // Writing the servers it holds changes nothing a reader sees, and doing it again changes nothing.
    const auto same = withResolvConfServers(text, servers);
    if (!same)
        fail("the servers read could not be written back", text);
    if (resolvConfServers(*same) != servers)
        fail("writing the servers read changed them", text);
    if (withResolvConfServers(*same, servers) != same)
        fail("writing the same servers twice is not the same as once", text);

    // A takeover and a restore.
    const Strings core = {"198.18.0.2"};
    const auto takenOver = withResolvConfServers(text, core);
    if (!takenOver || resolvConfServers(*takenOver) != core)
        fail("after a takeover the core is not the only server", text);
    if (otherLines(*takenOver) != otherLines(text))
        fail("a takeover changed a line that is no nameserver line", text);
    const auto restored = withResolvConfServers(*takenOver, servers);
    if (!restored || resolvConfServers(*restored) != servers)
        fail("the restore did not bring back the servers read", text);
    if (otherLines(*restored) != otherLines(text))
        fail("the restore changed a line that is no nameserver line", text);

    // Addresses that cannot be written as one word on one line are refused, never written.
    for (const char* bad : {"", "1.1.1.1 2.2.2.2", "1.1.1.1\nsearch evil"}) {
        if (withResolvConfServers(text, {bad}))
            fail("an address that is not one word was written", text);
    }
    return 0;
}
