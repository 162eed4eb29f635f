// Reads arbitrary text as a server of a systemd-resolved link ("ADDRESS[:PORT][#NAME]", IPv6 with a port
// in brackets), as a restore reads the servers it kept. What is read must print back to a text that reads
// as the same server, so a kept server always comes back as it was; what is refused stays refused however
// it is printed.

#include "vonelo/helper/resolved_preferences.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s for:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vonelo::helper::parseResolvedServer;
    using vonelo::helper::resolvedServerText;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto server = parseResolvedServer(text);
    if (!server)
        return 0;
    const std::size_t addressSize = server->family == AF_INET ? 4 : server->family == AF_INET6 ? 16 : 0;
    if (addressSize == 0 || server->address.size() != addressSize)
        fail("a server read has no address of its family", text);
    if (text.find('#') != std::string_view::npos && server->name.empty())
        fail("a server name was dropped", text);
    const std::string printed = resolvedServerText(*server);
    const auto again = parseResolvedServer(printed);
    if (!again || *again != *server)
        fail("a server printed back reads as another one", text);
    if (resolvedServerText(*again) != printed)
        fail("printing a server twice gives two texts", text);
    return 0;
}
