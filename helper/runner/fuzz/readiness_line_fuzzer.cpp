// Reads arbitrary core logs for the device the core brought up, as the runner does before it hands the
// name to the DNS takeover, and for the last error it shows a user whose connection ended. Whatever the core
// printed, the name taken must be one the kernel could give a device; and a readiness line written around a
// fuzzed name must yield exactly that name when the name is a valid one, and nothing otherwise.

#include "vonelo/helper/core_runner.hpp"
#include "vonelo/platform/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view log) {
    std::fprintf(stderr, "%s for:\n%.*s\n", what, static_cast<int>(log.size()), log.data());
    std::abort();
}

// A name the kernel may give a device: 1 to 15 bytes of a C string, not "." or "..", no '/', ':' or
// white space as the kernel's isspace() knows it (Latin-1's no-break space byte too), and no '%' (which
// only a name pattern holds, never a device's name).
bool kernelTakes(std::string_view name) {
    return !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/:% \t\n\v\f\r\0\xA0", 12)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vonelo::helper::kReadinessLine;
    using vonelo::helper::tunDevice;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::string device = tunDevice(input);
    // The last error is shown to the user as one line of text.
    const std::string lastError = vonelo::helper::lastCoreError(input);
    if (lastError.size() > vonelo::helper::kLastErrorBytes || !vonelo::platform::utf8::isValid(lastError) ||
        lastError.find_first_of("\r\n") != std::string::npos)
        fail("the last error is no single line of text", input);
    if (!device.empty() && !kernelTakes(device))
        fail("the device taken is no name the kernel gives", input);
    if (!device.empty() &&
        input.find(std::string(kReadinessLine) + ": " + device + "(") == std::string_view::npos)
        fail("the device taken is not the one the readiness line names", input);

    // The first byte says how much of the rest is the name; the log is the core's line around it.
    if (input.empty())
        return 0;
    const std::size_t nameLength = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]) % 24, size - 1);
    const std::string_view name = input.substr(1, nameLength);
    if (name.find('(') != std::string_view::npos)
        return 0;
    const std::string log = "time=\"2026-12-18T00:00:00Z\" level=info msg=\"[TUN] " +
                            std::string(kReadinessLine) + ": " + std::string(name) +
                            "([198.18.0.1/30],[]), mtu: 9000, auto route: true\"\n";
    const std::string taken = tunDevice(log);
    if (kernelTakes(name) ? taken != name : !taken.empty())
        fail("the readiness line's device was not taken as written", log);
    return 0;
}
