/*
 * Pins down the protocol's two layers: requests and replies as JSON text, and the length-prefixed
 * frames that carry such text. The JSON tests send values through encode and decode, then hand the
 * decoders text that must be refused. A reply does not say what it answers, so decodeReply also
 * gets the request and judges the text by it. The frame tests feed one FrameDecoder per frame in
 * pieces of varying size and check its status, the bytes it took and the payload.
 */
#include "vonelo/protocol/wire.hpp"

#include <algorithm>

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
        {GetCoreStatusRequest{}, StatusReply{true, 42}},
        {GetCoreStatusRequest{}, StatusReply{true, kMaxRun}},
        {GetCoreStatusRequest{}, StatusReply{false, 0, RunEnd{7, "level=error msg=\"回路\""}}},
        {GetCoreStatusRequest{}, StatusReply{false, 0, RunEnd{kMaxRun, ""}}},
    };
    for (const auto& [request, reply] : exchanges) {
        auto decoded = decodeRequest(encodeRequest(request));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, request);
        auto answer = decodeReply(encodeReply(reply), request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, reply);
    }
    // The round trip above would still pass if encoder and decoder changed together, so the exact
    // text is fixed here too. A run of 0 is left out of the text, and a start without an error is
    // an explicit null.
    EXPECT_EQ(encodeRequest(GetVersionRequest{}), R"({"op":"getVersion"})");
    EXPECT_EQ(encodeReply(StartReply{}), R"({"message":null})");
    EXPECT_EQ(encodeReply(StatusReply{true, 42}), R"({"run":42,"running":true})");
    EXPECT_EQ(encodeReply(StatusReply{false}), R"({"running":false})");
    // What a helper of an earlier build answers: no run number, which reads as 0.
    auto older = decodeReply(R"({"running":true})", GetCoreStatusRequest{});
    ASSERT_TRUE(older) << older.error();
    EXPECT_EQ(*older, Reply(StatusReply{true, 0}));
}

TEST(Wire, MalformedRequestsAreRejected) {
    // Each text breaks one rule: not an object, an unknown op, a missing or extra key, a value
    // that is no string, a byte that is not UTF-8, or text after the object. A repeated key is
    // refused even when both values agree, as with the doubled op.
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
        // Encoding lets the NUL through; the refusal comes from decoding. The config is held to
        // the same rule as the two paths.
        auto decoded = decodeRequest(encodeRequest(start));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), "a string holds a NUL character");
    }
}

TEST(Wire, NestingIsLimitedWhileParsing) {
    // The request's own braces count as a level, so kMaxRequestDepth - 1 arrays inside it just
    // reach the limit and kMaxRequestDepth arrays exceed it by one.
    auto nested = [](std::size_t depth, std::string inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    // Within the limit it parses (and fails only for being no request); one deeper is
    // refused before parsing.
    EXPECT_EQ(decodeRequest("{\"op\":\"getVersion\",\"x\":" + nested(kMaxRequestDepth - 1, "") + "}").error(),
              "a request holds only strings");
    EXPECT_EQ(decodeRequest("{\"op\":\"getVersion\",\"x\":" + nested(kMaxRequestDepth, "") + "}").error(),
              "nested too deeply");
    // These brackets are never closed, yet the error names the depth and not the syntax, which
    // shows that the depth check comes first.
    EXPECT_EQ(decodeRequest(std::string(kMaxFrameSize, '[')).error(), "nested too deeply");
    // Brackets inside strings, escaped quotes included, are text.
    StartCoreRequest start{"a", "b", std::string(1000, '[') + "\"\\\"{{{"};
    // The config holds a quote, a backslash and another quote before its braces. A scanner that
    // took an escaped quote for the string's end would count the braces as nesting.
    auto decoded = decodeRequest(encodeRequest(start));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, Request(start));
}

TEST(Wire, RepliesMustMatchTheirRequest) {
    EXPECT_FALSE(decodeReply(R"({"running":true})", GetVersionRequest{}));
    EXPECT_FALSE(decodeReply(R"({"version":5})", GetVersionRequest{}));
    EXPECT_FALSE(decodeReply(R"({"message":3})", StartCoreRequest{}));
    // The message key must be present even on success: null means started, while an absent key is
    // an error.
    EXPECT_FALSE(decodeReply(R"({})", StartCoreRequest{}));
    EXPECT_FALSE(decodeReply(R"({"running":"yes"})", GetCoreStatusRequest{}));
    // 9007199254740992 is 2 to the 53rd, where a double stops telling neighbouring whole numbers
    // apart; kMaxRun itself passes in the round trip above.
    for (const char* badRun :
         {R"({"running":true,"run":-1})", R"({"running":true,"run":"7"})", R"({"running":true,"run":1.5})",
          R"({"running":true,"run":9007199254740992})", R"({"running":true,"run":7,"more":1})",
          R"({"run":7})",
          // an end told while a core runs, of run 0, or not in its shape
          R"({"running":true,"run":7,"ended":{"run":6,"error":""}})",
          R"({"running":false,"ended":{"run":0,"error":""}})",
          R"({"running":false,"ended":{"run":6,"error":3}})", R"({"running":false,"ended":{"run":6}})",
          R"({"running":false,"ended":{"run":6,"error":"","x":1}})", R"({"running":false,"ended":"6"})"})
        EXPECT_FALSE(decodeReply(badRun, GetCoreStatusRequest{})) << badRun;
    EXPECT_FALSE(decodeReply(R"({"message":null})", StopCoreRequest{}));
}

// Feeds `bytes` in pieces of `piece` bytes (never past what the frame misses, as the
// readers do) and says what the decoder made of them.
struct Fed {
    FrameDecoder::Status status;
    // Counts the header too: 9 for a payload of 5 bytes.
    std::size_t used;
    std::string payload;
};
// `piece` must be at least 1, or the loop would offer empty slices and never advance.
Fed feedInPieces(std::string_view bytes, std::size_t piece, std::size_t maxSize = kMaxFrameSize) {
    FrameDecoder frame(maxSize);
    std::size_t used = 0;
    // missing() covers the rest of the header first and the payload only after that. In pieces of
    // 3, the frame of "hello" goes in as 3, 1, 3 and 2 bytes.
    while (frame.status() == FrameDecoder::Status::needMore && used < bytes.size())
        used += frame.feed(bytes.substr(used, std::min(piece, frame.missing())));
    // Whatever comes after the frame is left where it is.
    EXPECT_EQ(frame.feed(bytes.substr(used)),
              frame.status() == FrameDecoder::Status::needMore ? bytes.size() - used : 0u);
    // Braced initialisers run left to right, so the status is read before takePayload can change
    // anything.
    return {frame.status(), used, frame.takePayload()};
}

TEST(Wire, FramesCarryTheirLengthAndTheDecoderTakesExactlyOneHoweverItArrives) {
    // The length is four bytes, highest first, and does not count itself. The explicit 9 is needed
    // because the literal starts with a NUL, where a plain C string would end.
    EXPECT_EQ(encodeFrame("hello"), std::string("\0\0\0\5hello", 9));
    using S = FrameDecoder::Status;
    struct Case {
        std::string name;
        std::string bytes;
        S status;
        std::size_t used;
        std::string payload;
    };
    const std::string big(4 << 20, 'y');
    // Both oversized cases stop at 4 bytes used: the header alone decides, before any payload is
    // taken. encodeFrame does not apply the limit itself, which lets it build the second one.
    const std::vector<Case> cases = {
        {"a frame", encodeFrame("hello"), S::complete, 9, "hello"},
        {"an empty frame", encodeFrame(""), S::complete, 4, ""},
        {"part of the header", encodeFrame("hello").substr(0, 3), S::needMore, 3, ""},
        {"part of the payload", encodeFrame("hello").substr(0, 8), S::needMore, 8, "hell"},
        {"bytes after the frame", encodeFrame("hello") + "next", S::complete, 9, "hello"},
        {"a length beyond the limit", std::string("\x7f\xff\xff\xff", 4) + "{}", S::tooLarge, 4, ""},
        {"the limit and one more", encodeFrame(std::string(kMaxFrameSize + 1, 'x')), S::tooLarge, 4, ""},
        {"megabytes", encodeFrame(big), S::complete, big.size() + 4, big},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096), c.bytes.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            // Byte by byte, the megabytes would need over four million feeds, so long inputs go
            // only in large pieces.
            if (piece < 4096 && c.bytes.size() > 4096)
                continue;
            auto fed = feedInPieces(c.bytes, piece);
            EXPECT_EQ(fed.status, c.status);
            EXPECT_EQ(fed.used, c.used);
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
            EXPECT_TRUE(fed.payload == c.payload);
        }
    }
}

TEST(Wire, TheDecoderSaysHowMuchItStillMisses) {
    FrameDecoder frame(8);
    EXPECT_EQ(frame.missing(), 4u);
    EXPECT_FALSE(frame.hasHeader());
    EXPECT_EQ(frame.feed(std::string("\0\0", 2)), 2u);
    EXPECT_EQ(frame.missing(), 2u);
    // feed may be given more than missing() asked for: two bytes finish the header, which
    // announces 5, and "ab" already counts towards the payload, leaving 3.
    EXPECT_EQ(frame.feed(std::string("\0\5ab", 4)), 4u);
    EXPECT_TRUE(frame.hasHeader());
    EXPECT_EQ(frame.missing(), 3u);
    // Only "cde" is taken; "fg" lies beyond the frame.
    EXPECT_EQ(frame.feed("cdefg"), 3u);
    EXPECT_EQ(frame.status(), FrameDecoder::Status::complete);
    EXPECT_EQ(frame.missing(), 0u);
    EXPECT_EQ(frame.takePayload(), "abcde");

    // The limit is the decoder's own: 8 here.
    FrameDecoder small(8);
    EXPECT_EQ(small.feed(encodeFrame("123456789")), 4u);
    EXPECT_EQ(small.status(), FrameDecoder::Status::tooLarge);
    // After a refusal nothing is missing, so a reader that sizes its reads by missing() asks for
    // no more.
    EXPECT_EQ(small.missing(), 0u);
}

} // namespace
} // namespace vonelo::protocol
