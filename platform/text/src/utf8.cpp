#include "vonelo/platform/utf8.hpp"

#include <cstdint>
#include <cstring>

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

utf8::CodePoint utf8::decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80)
        return {first, 1};
    Lead lead;
    if (!classify(first, lead))
        return {invalid, 1};
    // Accept continuation bytes while they fit; the first misfit is not consumed, so it
    // starts the next sequence (maximal-subpart replacement).
    char32_t value = first & (0x7F >> (lead.continuations + 1));
    std::size_t end = at + 1;
    for (std::size_t k = 0; k < lead.continuations; ++k, ++end) {
        const unsigned char low = k == 0 ? lead.firstLow : 0x80;
        const unsigned char high = k == 0 ? lead.firstHigh : 0xBF;
        if (end >= text.size() || byte(end) < low || byte(end) > high)
            return {invalid, end - at};
        value = (value << 6) | (byte(end) & 0x3F);
    }
    return {value, end - at};
}

std::size_t utf8::firstInvalid(std::string_view bytes) {
    const char* data = bytes.data();
    for (std::size_t at = 0; at < bytes.size();) {
        // Most of what is checked is ASCII: eight bytes at once, decoding only where a high bit is set.
        std::uint64_t word;
        if (at + sizeof word <= bytes.size()) {
            std::memcpy(&word, data + at, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                at += sizeof word;
                continue;
            }
        }
        const auto d = decodeAt(bytes, at);
        if (d.value == invalid)
            return at;
        at += d.length;
    }
    return std::string_view::npos;
}

bool utf8::isValid(std::string_view bytes) {
    return firstInvalid(bytes) == std::string_view::npos;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();

    std::size_t i = 0;
    // The remains of a character cut off at the start are one unreadable character.
    while (i < size && i < 3 && isContinuation(static_cast<unsigned char>(bytes[i])))
        ++i;
    if (i > 0)
        text += replacementCharacter;

    while (i < size) {
        const auto d = utf8::decodeAt(bytes, i);
        if (d.value == utf8::invalid)
            text += replacementCharacter;
        else
            text.append(bytes.substr(i, d.length));
        i += d.length;
    }
    return text;
}

} // namespace vonelo::platform
