/*
 * Checks decoding against a table of whole and broken escapes, and encoding against fixed strings
 * and a round trip over all 256 byte values.
 */
#include "vonelo/platform/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vonelo::platform {
namespace {

TEST(PercentDecoded, DecodesEveryEscapeAndRefusesABrokenOne) {
    // An empty result and no result differ: "" decodes to "", while "ok%" gives nullopt despite
    // its good start.
    const struct {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"plain-name_1.~", "plain-name_1.~"},
        {"a%2Fb%20c", "a/b c"},
        {"%e6%9c%ba%E5%9C%BA", "机场"},
        {"a+b", "a+b"},
        {"%2525", "%25"}, // decoded once only
        {"%00", std::string(1, '\0')},
        {"100%", std::nullopt},
        {"%4", std::nullopt},
        {"%G1", std::nullopt},
        {"%1g", std::nullopt},
        {"ok%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentDecoded(c.text), c.decoded);
    }
}

TEST(PercentEncoded, KeepsOnlyTheUnreservedAndRoundTrips) {
    EXPECT_EQ(percentEncoded("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncoded("a/b c+?&=#%"), "a%2Fb%20c%2B%3F%26%3D%23%25");
    EXPECT_EQ(percentEncoded("机场 🚀"), "%E6%9C%BA%E5%9C%BA%20%F0%9F%9A%80");
    std::string everyByte;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; ++b)
        everyByte += static_cast<char>(b);
    EXPECT_EQ(percentDecoded(percentEncoded(everyByte)), everyByte);
}

} // namespace
} // namespace vonelo::platform
