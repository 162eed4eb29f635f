#include "vonelo/platform/process.hpp"

#include <cstddef>

namespace vonelo::platform {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The well-formed sequences of the Unicode standard (table 3-7): for each lead byte,
// how many continuation bytes follow and the narrower range allowed for the first of
// them, which excludes overlong forms, surrogates and values above U+10FFFF.
struct Lead {
    std::size_t continuations = 0;
    unsigned char firstLow = 0x80;
    unsigned char firstHigh = 0xBF;
};

bool classify(unsigned char byte, Lead& lead) {
    if (byte >= 0xC2 && byte <= 0xDF)
        lead = {1, 0x80, 0xBF};
    else if (byte == 0xE0)
        lead = {2, 0xA0, 0xBF};
    else if (byte == 0xED)
        lead = {2, 0x80, 0x9F};
    else if (byte >= 0xE1 && byte <= 0xEF)
        lead = {2, 0x80, 0xBF};
    else if (byte == 0xF0)
        lead = {3, 0x90, 0xBF};
    else if (byte >= 0xF1 && byte <= 0xF3)
        lead = {3, 0x80, 0xBF};
    else if (byte == 0xF4)
        lead = {3, 0x80, 0x8F};
    else
        return false;
    return true;
}

} // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };

    std::size_t i = 0;
    // The remains of a character cut off at the start are one unreadable character.
    while (i < size && i < 3 && isContinuation(at(i)))
        ++i;
    if (i > 0)
        text += replacementCharacter;

    while (i < size) {
        const unsigned char byte = at(i);
        if (byte < 0x80) {
            text += static_cast<char>(byte);
            ++i;
            continue;
        }
        Lead lead;
        if (!classify(byte, lead)) {
            text += replacementCharacter;
            ++i;
            continue;
        }
        // Accept continuation bytes while they fit; the first misfit is not consumed,
        // so it starts the next sequence (maximal-subpart replacement).
        std::size_t end = i + 1;
        for (std::size_t k = 0; k < lead.continuations && end < size; ++k, ++end) {
            const unsigned char low = k == 0 ? lead.firstLow : 0x80;
            const unsigned char high = k == 0 ? lead.firstHigh : 0xBF;
            if (at(end) < low || at(end) > high)
                break;
        }
        if (end - i == lead.continuations + 1)
            text.append(bytes.substr(i, end - i));
        else
            text += replacementCharacter;
        i = end;
    }
    return text;
}

} // namespace vonelo::platform
