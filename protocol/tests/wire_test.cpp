#include "vonelo/protocol/wire.hpp"

#include <gtest/gtest.h>

namespace vonelo::protocol {
namespace {

TEST(Wire, RequestsAndRepliesRoundTrip) {
    const std::vector<std::pair<Request, Reply>> exchanges = {
        {GetVersionRequest{}, VersionReply{"1.0.5"}},
        {StartCoreRequest{"/usr/lib/VoneloVPN/mihomo", "/usr/share/VoneloVPN",
                          "mixed-port: 19691\n\"q\" 内\n"},
         StartReply{}},
        {StartCoreRequest{"a", "b", "c"}, StartReply{"内核启动超时:\ntail"}},
        {StopCoreRequest{}, StopReply{}},
        {GetCoreStatusRequest{}, StatusReply{true}},
        {GetCoreStatusRequest{}, StatusReply{false}},
    };
    for (const auto& [request, reply] : exchanges) {
        auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, request);
        auto answer = decodeReply(encodeReply(reply), request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, reply);
    }
    EXPECT_EQ(encodeRequest(GetVersionRequest{}), R"({"op":"getVersion"})");
    EXPECT_EQ(encodeReply(StartReply{}), R"({"message":null})");
}

TEST(Wire, MalformedRequestsAreRejected) {
    const std::vector<std::string> bad = {
        "",
        "not json",
        "[]",
        "\"getVersion\"",
        "{}",
        R"({"op":"launchMissiles"})",
        R"({"op":1})",
        R"({"op":"getVersion","extra":1})",
        R"({"op":"startCore","corePath":"a","resourceDir":"b"})",
        R"({"op":"startCore","corePath":"a","resourceDir":"b","config":7})",
        R"({"op":"startCore","corePath":"a","resourceDir":"b","config":"c","x":"y"})",
        R"({"op":"startCore","corePath":null,"resourceDir":"b","config":"c"})",
        "{\"op\":\"startCore\",\"corePath\":\"\xff\",\"resourceDir\":\"b\",\"config\":\"c\"}",
        R"({"op":"getVersion"} trailing)",
        R"({"op":"getVersion",})",
        R"({"op":"getVersion","op":"getVersion"})",
        R"({"op":"getVersion"}{"op":"getVersion"})",
        R"({"op":"startCore","corePath":"a","resourceDir":"b","config":"c","config":"d"})",
    };
    for (const auto& text : bad)
        EXPECT_FALSE(decodeRequest(text)) << text;
}

TEST(Wire, StringsWithANulAreRefused) {
    // JSON may carry U+0000, but the paths go to the C library, which would stop at it.
    const std::string cut = "/etc/shadow" + std::string(1, '\0') + "/x";
    for (const auto& start : {StartCoreRequest{cut, "/usr/share/VoneloVPN", "c"},
                              StartCoreRequest{"/usr/lib/VoneloVPN/mihomo", cut, "c"},
                              StartCoreRequest{"/usr/lib/VoneloVPN/mihomo", "/usr/share/VoneloVPN", cut}}) {
        auto decoded = decodeRequest(encodeRequest(start));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), "a string holds a NUL character");
    }
}

TEST(Wire, NestingIsLimitedWhileParsing) {
    auto nested = [](std::size_t depth, std::string inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    // Within the limit it parses (and fails only for being no request); one deeper is
    // refused before parsing.
    EXPECT_EQ(decodeRequest("{\"op\":\"getVersion\",\"x\":" + nested(kMaxRequestDepth - 1, "") + "}").error(),
              "a request holds only strings");
    EXPECT_EQ(decodeRequest("{\"op\":\"getVersion\",\"x\":" + nested(kMaxRequestDepth, "") + "}").error(),
              "nested too deeply");
    EXPECT_EQ(decodeRequest(std::string(kMaxFrameSize, '[')).error(), "nested too deeply");
    // Brackets inside strings, escaped quotes included, are text.
    StartCoreRequest start{"a", "b", std::string(1000, '[') + "\"\\\"{{{"};
    auto decoded = decodeRequest(encodeRequest(start));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, Request(start));
}

TEST(Wire, RepliesMustMatchTheirRequest) {
    EXPECT_FALSE(decodeReply(R"({"running":true})", GetVersionRequest{}));
    EXPECT_FALSE(decodeReply(R"({"version":5})", GetVersionRequest{}));
    EXPECT_FALSE(decodeReply(R"({"message":3})", StartCoreRequest{}));
    EXPECT_FALSE(decodeReply(R"({})", StartCoreRequest{}));
    EXPECT_FALSE(decodeReply(R"({"running":"yes"})", GetCoreStatusRequest{}));
    EXPECT_FALSE(decodeReply(R"({"message":null})", StopCoreRequest{}));
}

TEST(Wire, FramesCarryTheirLengthAndNothingElse) {
    std::string frame = encodeFrame("hello");
    EXPECT_EQ(frame, std::string("\0\0\0\5hello", 9));
    EXPECT_EQ(decodeFrame(frame), "hello");
    EXPECT_FALSE(decodeFrame(frame.substr(0, 3)));
    EXPECT_FALSE(decodeFrame(frame.substr(0, 8)));
    EXPECT_FALSE(decodeFrame(frame + "x"));
    EXPECT_FALSE(decodeFrame(std::string("\x7f\xff\xff\xff", 4)));
    EXPECT_EQ(decodeFrame(encodeFrame("")), "");
    std::string big(kMaxFrameSize + 1, 'x');
    EXPECT_FALSE(decodeFrame(encodeFrame(big)));
    EXPECT_TRUE(decodeFrame(encodeFrame(std::string(4 << 20, 'y'))));
}

} // namespace
} // namespace vonelo::protocol
