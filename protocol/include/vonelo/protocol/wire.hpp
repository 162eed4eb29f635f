#pragma once

// The helper's IPC contract: four operations, one request and one reply per
// connection, each a frame of a 4-byte big-endian length and a JSON object
// (FrameDecoder and encodeFrame in messages.hpp).

#include "vonelo/protocol/messages.hpp"

#include <expected>

namespace vonelo::protocol {

// Strict: exactly the members of one operation with the right types, valid UTF-8,
// nothing else. The error text is for logs only.
std::expected<Request, std::string> decodeRequest(std::string_view json);
// A reply is decoded as the answer to the request that was sent.
std::expected<Reply, std::string> decodeReply(std::string_view json, const Request& answering);

} // namespace vonelo::protocol
