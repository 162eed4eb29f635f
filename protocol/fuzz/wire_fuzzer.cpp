// Drives the frame decoder both programs read with, in pieces of the size the first
// byte chooses, as bytes come off a socket; then the request and reply decoders on
// the payload (or on the raw bytes, so plain JSON inputs keep reaching them). Checks
// that the decoder takes exactly the frame, however it is cut, and that what decodes
// as a request encodes back to the same request.

#include "vonelo/protocol/messages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace p = vonelo::protocol;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

constexpr std::size_t kLimit = 1 << 16;

// Feeds `bytes` in pieces of at most `piece`, never more than the decoder says it
// misses (as the readers do); returns how many bytes it took in all.
std::size_t feedInPieces(p::FrameDecoder& frame, std::string_view bytes, std::size_t piece) {
    std::size_t used = 0;
    while (frame.status() == p::FrameDecoder::Status::needMore && used < bytes.size()) {
        check(frame.missing() > 0);
        std::size_t offer = std::min({piece, frame.missing(), bytes.size() - used});
        std::size_t taken = frame.feed(bytes.substr(used, offer));
        check(taken == offer);
        used += taken;
    }
    if (frame.status() != p::FrameDecoder::Status::needMore)
        check(frame.missing() == 0 && frame.feed(bytes.substr(used)) == 0);
    return used;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 17;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    p::FrameDecoder cut(kLimit), whole(kLimit);
    std::size_t used = feedInPieces(cut, bytes, piece);
    check(whole.feed(bytes) == used);
    check(whole.status() == cut.status());

    std::string payload;
    std::string_view json = bytes;
    if (cut.status() == p::FrameDecoder::Status::complete) {
        payload = cut.takePayload();
        check(whole.takePayload() == payload);
        check(used == p::kFrameHeaderSize + payload.size());
        check(bytes.substr(p::kFrameHeaderSize, payload.size()) == payload);
        check(p::encodeFrame(payload) == bytes.substr(0, used));
        json = payload;
    } else if (cut.status() == p::FrameDecoder::Status::tooLarge) {
        check(used == p::kFrameHeaderSize);
    } else {
        check(used == bytes.size() && cut.hasHeader() == (used >= p::kFrameHeaderSize));
    }

    std::string error;
    p::Request request;
    if (p::codec::decodeRequest(json, request, error)) {
        p::Request again;
        check(p::codec::decodeRequest(p::encodeRequest(request), again, error) && again == request);
        p::Reply reply;
        (void)p::codec::decodeReply(json, request, reply, error);
    }
    return 0;
}
