// The object form read member by member must accept, refuse and print exactly what the JSON library does:
// every case is checked against the library itself.

#include "vonelo/protocol/core_config.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vonelo::protocol {
namespace {

using OrderedJSON = nlohmann::ordered_json;
using config_object::Members;
using config_object::Refusal;

// The guard as it runs on a tree of the whole object, or line by line when the library refuses the text.
std::string guardedByTheLibrary(std::string_view text) {
    const bool looksLikeObject = config_lines::dropLeadingBlanksAndBreaks(text).starts_with('{');
    // Exceptions are off, so broken text comes back as a discarded value, which is not an object,
    // and goes to the line path like a top-level array does. Comments count as errors.
    OrderedJSON object = looksLikeObject ? OrderedJSON::parse(text, nullptr, false, false) : OrderedJSON();
    if (object.is_object()) {
        guardControllerMembers(object);
        return object.dump(2, ' ', false, OrderedJSON::error_handler_t::replace);
    }
    std::vector<std::string_view> lines = config_lines::splitLines(text);
    // Removal has to come first: the lines appended next carry keys it looks for, and would be
    // taken out again.
    removeControllerExposure(lines);
    appendExplicitControllerLines(lines);
    return config_lines::joinLines(lines);
}

// The name does more than label a case. One containing "Repeated" tells the test to expect the
// refusal kept for repeated keys, so it must match what the text holds. It is also the test's
// suffix, so it has to be unique.
struct Case {
    const char* name;
    std::string text;
    // Nested deeper than maxConfigNesting: refused, by the members or, after a repeated key, the library.
    bool tooDeep = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// `levels` arrays, one inside the other, around a number.
std::string nestedArrays(std::size_t levels) {
    return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// A literal turned straight into a string would end at its first NUL, so the two halves are joined
// around a NUL added as a single character.
std::string withNul(std::string_view before, std::string_view after) {
    return std::string(before) + '\0' + std::string(after);
}

// manyKeys(2, true) gives {"outer": {"k0": 0, "k1": 1, "k1": 0}}: the repeat comes after all the
// distinct keys and one level down. With repeatLast set, count must be at least 1, or the extra
// key would be k-1 behind a stray comma.
std::string manyKeys(int count, bool repeatLast) {
    std::string text = "{\"outer\": {";
    for (int i = 0; i < count; ++i)
        text += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    if (repeatLast)
        text += ", \"k" + std::to_string(count - 1) + "\": 0";
    return text + "}}";
}

// No entry states the printed result, as the library supplies it when the test runs. DeepNesting
// leaves tooDeep off although it has 5000 levels: its text opens with an array, so it is expected
// to be refused as no object. Literals are split after a hex escape when a hex digit follows,
// because the escape would swallow it.
const Case kCases[] = {
    {"Plain", R"({"mode": "rule", "port": 7890, "proxies": [{"name": "a", "udp": true}]})"},
    {"Empty", "{}"},
    {"EmptyContainers", R"({"a": {}, "b": [], "c": [{}, []], "d": {"e": {}}})"},
    {"Whitespace", "\t\r\n {\n\t\"a\" :\r 1 ,\"b\"\t:[ 1 , 2 ] } \n\t"},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"a\": 1}"},
    {"PartialByteOrderMark", "\xEF\xBB{\"a\": 1}"},
    {"NulEndsTheInput", withNul("{\"a\": 1} ", "trailing words")},
    {"NulInsideTheObject", withNul("{\"a\": ", "1}")},
    {"NulInsideAString", withNul("{\"a\": \"x", "y\"}")},
    {"TrailingGarbage", "{\"a\": 1} x"},
    {"TwoObjects", "{}{}"},
    {"Nested", R"({"a": [[[1, [2, {"b": [3]}]]]], "c": {"d": {"e": {"f": null}}}})"},
    {"Literals", R"({"t": true, "f": false, "n": null, "l": [true, false, null]})"},
    {"BrokenLiteral", R"({"t": tru})"},
    {"LongLiteral", R"({"n": nulls})"},
    {"Escapes", R"({"s": "\u00e9\n\t\/\"\\\b\f\r\u0001\u001f\u007f\u0000 \u4e2d\u6587"})"},
    {"SurrogatePair", R"({"s": "\ud83d\ude00 \uD83D\uDE00"})"},
    {"LoneHighSurrogate", R"({"s": "\ud83d"})"},
    {"HighSurrogateThenLetter", R"({"s": "\ud83d\u0041"})"},
    {"LoneLowSurrogate", R"({"s": "\ude00"})"},
    {"UnknownEscape", R"({"s": "\x41"})"},
    {"ShortUnicodeEscape", R"({"s": "\u12"})"},
    {"RawControlCharacter", "{\"s\": \"a\tb\"}"},
    {"RawNonASCII", "{\"名前\": \"🇭🇰 香港 | IEPL\", \"é\": \"\x7f\"}"},
    {"OverlongUTF8", "{\"s\": \"\xC0\x80\"}"},
    {"EncodedSurrogate", "{\"s\": \"\xED\xA0\x80\"}"},
    {"TruncatedUTF8", "{\"s\": \"\xE4\xB8\"}"},
    {"BeyondUnicode", "{\"s\": \"\xF4\x90\x80\x80\"}"},
    {"UTF8Boundaries", "{\"s\": \"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF "
                       "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF\"}"},
    {"OverlongThreeBytes", "{\"s\": \"\xE0\x9F\xBF\"}"},
    {"OverlongFourBytes", "{\"s\": \"\xF0\x8F\xBF\xBF\"}"},
    {"LeadPastUnicode", "{\"s\": \"\xF5\x80\x80\x80\"}"},
    {"StrayContinuation", "{\"s\": \"abcdefgh\x80\"}"},
    {"LongASCIIRuns", R"({"abcdefghijklmnop": "0123456789abcdef\"0123456789\\abcdefghijklmnopq\u0041xyz"})"},
    {"ControlCharacterDeepInARun", "{\"s\": \"0123456789abc\x1f\"}"},
    {"DeleteCharacterInARun", "{\"s\": \"0123456789abc\x7f"
                              "0123456789\"}"},
    {"UnterminatedLongString", "{\"s\": \"0123456789abcdef0123"},
    {"Integers", R"({"n": [0, -0, 7, -7, 123456789012345678, -123456789012345678, 1234567890123456789,
       18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]})"},
    {"Fractions", R"({"n": [1.0, 1e2, 1E+2, -1.5e-3, 0.1, 2.50, 1e-400, 123456789.123456789]})"},
    {"NumberOverflow", R"({"n": 1e400})"},
    {"LeadingZero", R"({"n": 01})"},
    {"BareDot", R"({"n": 1.})"},
    {"NoIntegerPart", R"({"n": .5})"},
    {"LoneMinus", R"({"n": -})"},
    {"EmptyExponent", R"({"n": 2e})"},
    {"PlusSign", R"({"n": +1})"},
    {"TrailingCommaInArray", R"({"a": [1,]})"},
    {"TrailingCommaInObject", R"({"a": 1,})"},
    {"LeadingComma", R"({"a": [,1]})"},
    {"MissingColon", R"({"a" 1})"},
    {"UnquotedKey", R"({a: 1})"},
    {"Comment", "{\"a\": 1} // mine"},
    {"Unterminated", R"({"a": [1, 2)"},
    {"UnterminatedString", R"({"a": "b)"},
    {"TopLevelArray", "[1, 2]"},
    {"TopLevelString", "\"{\""},
    {"EscapedKeys", R"({"a\u0062": 1, "\n": {"\u00e9": 2}, "q\"": 3})"},
    {"RepeatedTopLevelKey", R"({"a": 1, "b": 2, "a": 3})"},
    {"RepeatedNestedKey", R"({"x": [{"k": 1, "k": 2}]})"},
    {"RepeatedKeyOnlyOnceDecoded", R"({"x": {"ab": 1, "a\u0062": 2}})"},
    {"RepeatedKeyThenBroken", R"({"a": 1, "a": 2, "b": })"},
    {"SameKeyInSiblingObjects", R"({"x": [{"k": 1}, {"k": 2}], "y": {"k": {"k": 3}}})"},
    {"ManyKeys", manyKeys(40, false)},
    {"ManyKeysOneRepeated", manyKeys(40, true)},
    {"GuardedKeysAndController",
     R"({"external-ui": "ui", "secret": "s", "external-controller": "127.0.0.1:9090",
       "external-controller-cors": {"allow-origins": ["*"]}, "external-controller-unix": "x.sock"})"},
    {"DeepNesting", std::string(5000, '[') + std::string(5000, ']')},
    {"DeepNestingInObject", "{\"a\": " + std::string(1000, '[') + std::string(1000, ']') + "}", true},
    // The object is the first level.
    {"NestingAtTheLimit", "{\"a\": " + nestedArrays(maxConfigNesting - 1) + "}"},
    {"NestingPastTheLimit", "{\"a\": " + nestedArrays(maxConfigNesting) + "}", true},
    {"EmptyContainersPastTheLimit",
     "{\"a\": " + std::string(maxConfigNesting, '[') + std::string(maxConfigNesting, ']') + "}", true},
    {"RepeatedKeyNestingAtTheLimit", "{\"b\": 1, \"b\": " + nestedArrays(maxConfigNesting - 1) + "}"},
    {"RepeatedKeyNestingPastTheLimit", "{\"b\": 1, \"b\": " + nestedArrays(maxConfigNesting) + "}", true},
    // Printed whole, these grew as the square of their depth; read by the library and printed, they ended
    // the process on the call stack.
    {"NestingAHundredThousandDeep", "{\"b\": " + nestedArrays(100'000) + "}", true},
    {"RepeatedKeyNestingAHundredThousandDeep", "{\"b\": 1, \"b\": " + nestedArrays(100'000) + "}", true},
    {"RepeatedKeyAfterNestingAHundredThousandDeep", "{\"b\": " + nestedArrays(100'000) + ", \"b\": 1}", true},
};

class ConfigObject : public ::testing::TestWithParam<Case> {};

// Sorts each text into one of three outcomes: too deep, where the errors are fixed; refused, where
// the reason depends on whether a key repeats; accepted, where the print must equal the library's.
// The last two both end in a comparison of the whole guard.
TEST_P(ConfigObject, AcceptsRefusesAndPrintsAsTheLibrary) {
    const std::string& text = GetParam().text;
    const auto members = Members::parse(text);
    const bool repeatsAKey = std::string(GetParam().name).find("Repeated") != std::string::npos;
    if (GetParam().tooDeep) {
        // A key repeated before the depth is reached leaves the text to the library, which refuses it.
        const bool repeatedFirst = repeatsAKey && text.find("\"b\": 1, ") != std::string::npos;
        ASSERT_FALSE(members.has_value());
        // In {"b": 1, "b": [[...]]} the repeat is met first and the answer is leftToLibrary. In
        // {"b": [[...]], "b": 1} the depth is met first, the searched text is absent, and the
        // answer stays tooDeep.
        EXPECT_EQ(members.error(), repeatedFirst ? Refusal::leftToLibrary : Refusal::tooDeep);
        // Both kinds must end as tooDeep here, and guardControllerKeys must pass that on as its
        // message instead of falling back to the line path.
        const auto parsed = config_object::parseWithLibrary(text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), Refusal::tooDeep);
        EXPECT_EQ(guardControllerKeys(text), std::unexpected(std::string(configNestedTooDeeplyText)));
        // Returning here keeps these texts away from the plain library parse and dump below, where
        // 100,000 levels could exhaust the call stack.
        return;
    }
    const OrderedJSON parsed = OrderedJSON::parse(text, nullptr, false, false);
    if (!members) {
        // Only repeated keys are left to the library, valid object or not; whatever else is refused, the
        // library refuses too.
        EXPECT_EQ(members.error(), repeatsAKey ? Refusal::leftToLibrary : Refusal::notAnObject);
        // A repeat says nothing about validity: RepeatedTopLevelKey is an object to the library,
        // RepeatedKeyThenBroken is not. Only texts without a repeat can be held to a library
        // refusal.
        if (!repeatsAKey) {
            EXPECT_FALSE(parsed.is_object());
        }
    } else {
        ASSERT_TRUE(parsed.is_object());
        // Compared byte for byte, so member order, indentation, escapes and number spelling all
        // count; 1e2, for one, prints as 100.0.
        EXPECT_EQ(members->dump(), parsed.dump(2, ' ', false, OrderedJSON::error_handler_t::replace));
    }
    // Runs for refused texts too. An expected equals a string only if it holds a value, so an
    // error from the guard fails the case.
    EXPECT_EQ(guardControllerKeys(text), guardedByTheLibrary(text));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigObject, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// Each edit is made twice, on Members and on the library's object, and the prints are compared at
// the end. The members finish as a, dns, b and then the new key: replacing a value keeps its
// place, and a new key goes last.
TEST(ConfigObjectMembers, EditsLandWhereTheLibraryPutsThem) {
    const std::string text = R"({"a": 1, "dns": {"listen": ":53", "enable": true}, "b": [1, {"c": "d"}],
                                  "gone": {"x": 1}})";
    auto members = Members::parse(text);
    ASSERT_TRUE(members.has_value());
    OrderedJSON expected = OrderedJSON::parse(text);

    members->set("a", OrderedJSON::array({1, "two", OrderedJSON::object({{"three", 3}})}));
    expected["a"] = OrderedJSON::array({1, "two", OrderedJSON::object({{"three", 3}})});
    members->erase("gone");
    expected.erase("gone");
    members->erase("missing");
    expected.erase("missing");
    // The quotes and the line break in this key have to be escaped again on printing.
    members->set("new \"key\"\n", "value");
    expected["new \"key\"\n"] = "value";
    ASSERT_TRUE(members->holdsObject("dns"));
    EXPECT_FALSE(members->holdsObject("b"));
    EXPECT_FALSE(members->holdsObject("missing"));
    // dns is an object of its own, so erasing from it does not reach members until set() writes it
    // back, into its old place between a and b.
    OrderedJSON dns = members->value("dns");
    EXPECT_EQ(dns, expected["dns"]);
    dns.erase("listen");
    members->set("dns", dns);
    expected["dns"].erase("listen");
    EXPECT_TRUE(members->contains("b"));
    EXPECT_FALSE(members->contains("gone"));

    EXPECT_EQ(members->dump(), expected.dump(2, ' ', false));
}

TEST(ConfigObjectMembers, AnObjectEditedEmptyPrintsAsTheLibrary) {
    auto members = Members::parse(R"({"only": [1]})");
    ASSERT_TRUE(members.has_value());
    members->erase("only");
    // No line break or stray comma may stay behind where the last member was.
    EXPECT_EQ(members->dump(), "{}");
}

} // namespace
} // namespace vonelo::protocol
