#pragma once

// The helper's IPC contract: four operations, one request and one reply per
// connection, each a frame of a 4-byte big-endian length and a JSON object.

#include "vonelo/protocol/messages.hpp"

#include <expected>

namespace vonelo::protocol {

// Strict: exactly the members of one operation with the right types, valid UTF-8,
// nothing else. The error text is for logs only.
std::expected<Request, std::string> decodeRequest(std::string_view json);
// A reply is decoded as the answer to the request that was sent.
std::expected<Reply, std::string> decodeReply(std::string_view json, const Request& answering);

// Parses one complete frame held in `bytes` (nothing before or after it).
std::expected<std::string, std::string> decodeFrame(std::string_view bytes,
                                                    std::size_t maxSize = kMaxFrameSize);

} // namespace vonelo::protocol
