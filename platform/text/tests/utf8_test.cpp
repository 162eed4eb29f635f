/*
 * Checks the UTF-8 functions on hand-written bytes: whole strings through decodeUtf8Lossy, single
 * sequences through decodeAt, and fault positions through firstInvalid. The levels depend on each
 * other, since the length decodeAt gives for a bad sequence decides where decoding resumes and so
 * how many replacement characters a string gets. isValid is checked beside the other two and has
 * to agree with them.
 */
#include "vonelo/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vonelo::platform {
namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

// The byte fields are std::string so that a case can hold a NUL by giving its length explicitly.
struct Case {
    const char* name;
    std::string bytes;
    std::string text;
};

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSequenceAndKeepsValidText) {
    // Some literals are split before "b" because a hex escape swallows every hex digit after it:
    // \x82b would be one escape. The count of R follows the maximal subparts. In E0 80 AF, 80 is
    // below the A0 that E0 requires, so E0 stands alone and the two stray bytes follow, making
    // three. Only at the start do up to three continuation bytes share one R, so four of them give
    // two.
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii with a NUL", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
        {"valid multibyte", "中文 \xE2\x82\xAC \xC3\xBC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "中文 \xE2\x82\xAC \xC3\xBC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"cut at start after one byte of three", "\xB8\xAD文", R + "文"},
        {"cut at start after two bytes of three", "\xAD文", R + "文"},
        {"cut at start after one byte of four", "\x9F\x98\x80x", R + "x"},
        {"more leading continuation bytes than any character has", "\x80\x80\x80\x80x", R + R + "x"},
        {"cut at end after one byte", "x\xE4", "x" + R},
        {"cut at end after two bytes", "x\xE4\xB8", "x" + R},
        {"cut at end after three bytes of four", "x\xF0\x9F\x98", "x" + R},
        {"truncated in the middle",
         "a\xE2\x82"
         "b",
         "a" + R + "b"},
        {"invalid byte FF",
         "a\xFF"
         "b",
         "a" + R + "b"},
        {"invalid byte F5",
         "a\xF5\x80"
         "b",
         "a" + R + R + "b"},
        {"stray continuation bytes in the middle",
         "a\x80\xBF"
         "b",
         "a" + R + R + "b"},
        {"overlong C0 80",
         "a\xC0\x80"
         "b",
         "a" + R + R + "b"},
        {"overlong C1 BF", "a\xC1\xBF", "a" + R + R},
        {"overlong three-byte slash", "a\xE0\x80\xAF", "a" + R + R + R},
        {"overlong four-byte", "a\xF0\x8F\xBF\xBF", "a" + R + R + R + R},
        {"surrogate ED A0 80",
         "a\xED\xA0\x80"
         "b",
         "a" + R + R + R + "b"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead byte followed by a new lead", "\xE4\xE4\xB8\xAD", R + "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text) << c.name;
}

// Each character's value and length, and for an ill-formed sequence the length of its maximal subpart,
// which is what the lossy decoding and the line machinery step over.
TEST(DecodeAt, GivesEachCharacterAndTheMaximalSubpartOfEachIllFormedOne) {
    // `at` is where decoding starts, so "three bytes" skips its 'x'. For C3 BC the lead
    // contributes 3 and the next byte 0x3C, giving 3 * 64 + 60 = 0xFC. In the line feed case the
    // length is 2, which leaves the line feed to be decoded next.
    const struct {
        const char* name;
        std::string text;
        std::size_t at;
        char32_t value;
        std::size_t length;
    } cases[] = {
        {"ASCII", "a", 0, U'a', 1},
        {"NUL", std::string("\0", 1), 0, 0, 1},
        {"two bytes", "\xC3\xBC", 0, U'\u00FC', 2},
        {"three bytes", "x\xE4\xB8\xAD", 1, U'\u4E2D', 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0, U'\U0001F600', 4},
        {"highest", "\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4},
        {"stray continuation", "\x80", 0, utf8::invalid, 1},
        {"impossible byte", "\xFF", 0, utf8::invalid, 1},
        {"overlong two bytes", "\xC0\x80", 0, utf8::invalid, 1},
        {"overlong three bytes", "\xE0\x80\xAF", 0, utf8::invalid, 1},
        {"surrogate", "\xED\xA0\x80", 0, utf8::invalid, 1},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, utf8::invalid, 1},
        {"cut after two of three", "\xE4\xB8", 0, utf8::invalid, 2},
        {"cut after three of four", "\xF0\x9F\x98", 0, utf8::invalid, 3},
        {"a line feed where a continuation belongs", "\xE2\x80\n", 0, utf8::invalid, 2},
    };
    for (const auto& c : cases) {
        const auto d = utf8::decodeAt(c.text, c.at);
        EXPECT_EQ(d.value, c.value) << c.name;
        EXPECT_EQ(d.length, c.length) << c.name;
        // This holds only while each valid case ends with the character being decoded, because
        // isValid looks at everything from `at` to the end.
        EXPECT_EQ(utf8::isValid(c.text.substr(c.at)), c.value != utf8::invalid) << c.name;
    }
}

// The ASCII runs are skipped eight bytes at a time: a character or a fault anywhere around those words,
// including one that straddles two of them, is still found where it is.
TEST(FirstInvalid, FindsTheFirstFaultWhereverItFallsAgainstTheWords) {
    const std::string good[] = {"\xC3\xBC", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    const std::string bad[] = {"\xFF", "\x80", "\xE4\xB8", "\xED\xA0\x80", "\xF0\x9F\x98"};
    // Runs of 0 to 17 letters reach past two whole words. With 7 letters, a three-byte character
    // fills bytes 7 to 9 and so crosses the boundary at 8.
    for (std::size_t lead = 0; lead < 18; ++lead) {
        const std::string ascii(lead, 'a');
        for (const auto& g : good) {
            // Nine trailing letters leave room for a full eight-byte read after the character.
            EXPECT_EQ(utf8::firstInvalid(ascii + g + std::string(9, 'b')), std::string_view::npos) << lead;
            // The good character must be stepped over first: with 5 letters and a three-byte g,
            // the fault is at 8.
            for (const auto& b : bad)
                EXPECT_EQ(utf8::firstInvalid(ascii + g + b + "zzzzzzzzz"), lead + g.size()) << lead;
        }
        for (const auto& b : bad) {
            // With nothing after it, a cut sequence is still reported at its lead byte, not at the
            // end of the text.
            EXPECT_EQ(utf8::firstInvalid(ascii + b), lead) << lead;
            EXPECT_FALSE(utf8::isValid(ascii + b + std::string(16, 'c'))) << lead;
        }
    }
    EXPECT_EQ(utf8::firstInvalid(""), std::string_view::npos);
}

} // namespace
} // namespace vonelo::platform
