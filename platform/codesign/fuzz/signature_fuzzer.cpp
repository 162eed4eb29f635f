// Feeds arbitrary files to the signature reader: the trailer and layout, the code
// directory, the CMS blob OpenSSL parses, and the requirement text. A file the verifier
// accepts must name the core's identifier and hash to what codeHash reads from it.

#include "vonelo/codesign/anchor.hpp"
#include "vonelo/codesign/codesign.hpp"
#include "vonelo/protocol/identity.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace cs = vonelo::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto cd = cs::format::decodeCodeDirectory(bytes)) {
        // What decodes encodes back to the same bytes.
        auto again = cs::format::encodeCodeDirectory(*cd);
        if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
            std::abort();
    }
    (void)cs::parseRequirement(std::string_view(reinterpret_cast<const char*>(data), size));

    int fd = ::memfd_create("signed", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        auto verdict = cs::verify(fd, vonelo::protocol::coreRequirement(), cs::compiledAnchors());
        auto hash = cs::codeHash(fd);
        if (verdict.satisfied && (!hash || verdict.codeHash != hash))
            std::abort();
    }
    ::close(fd);
    return 0;
}
