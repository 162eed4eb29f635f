// Feeds arbitrary bytes to the frame, request and reply decoders, and checks that
// what decodes as a request also encodes back to the same request.

#include "vonelo/protocol/messages.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace codec = vonelo::protocol::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string payload, error;
    std::string_view json =
        codec::decodeFrame(bytes, 1 << 16, payload, error) ? std::string_view(payload) : bytes;
    vonelo::protocol::Request request;
    if (codec::decodeRequest(json, request, error)) {
        vonelo::protocol::Request again;
        if (!codec::decodeRequest(vonelo::protocol::encodeRequest(request), again, error) ||
            !(again == request))
            std::abort();
        vonelo::protocol::Reply reply;
        (void)codec::decodeReply(json, request, reply, error);
    }
    return 0;
}
