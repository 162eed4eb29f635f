// Decodes arbitrary bytes as the core's log is decoded before the helper reads its lines or hands its
// tail to the app. The result must be valid UTF-8 that decodes to itself, valid input must come through
// unchanged, and every ASCII byte must survive in order: a line break or a readiness line next to a
// broken character must never be swallowed into a replacement.

#include "vonelo/platform/utf8.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view bytes) {
    std::fprintf(stderr, "%s for %zu bytes:\n%.*s\n", what, bytes.size(), static_cast<int>(bytes.size()),
                 bytes.data());
    std::abort();
}

std::string asciiOf(std::string_view text) {
    std::string ascii;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x80)
            ascii += c;
    return ascii;
}

// Well-formed UTF-8 by the Unicode standard's table of byte sequences, checked here on its own terms:
// the scalar value each sequence encodes, not the ranges of its bytes.
bool isWellFormed(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        if (length == 0 || at + length > text.size())
            return false;
        char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vonelo::platform::decodeUtf8Lossy;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = decodeUtf8Lossy(bytes);
    if (!isWellFormed(text))
        fail("the decoded log is not valid UTF-8", bytes);
    if (decodeUtf8Lossy(text) != text)
        fail("decoding a decoded log changed it", bytes);
    if (isWellFormed(bytes) && text != bytes)
        fail("a valid log did not come through unchanged", bytes);
    if (asciiOf(text) != asciiOf(bytes))
        fail("an ASCII byte was lost or added", bytes);
    return 0;
}
