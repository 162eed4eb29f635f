/*
 * Folds the codec's bool, output object and error text into one std::expected. On failure the
 * message object is dropped and only the error text is handed back.
 */
#include "vonelo/protocol/wire.hpp"

namespace vonelo::protocol {

std::expected<Request, std::string> decodeRequest(std::string_view json) {
    Request request;
    std::string error;
    if (!codec::decodeRequest(json, request, error))
        return std::unexpected(std::move(error));
    return request;
}

std::expected<Reply, std::string> decodeReply(std::string_view json, const Request& answering) {
    Reply reply;
    std::string error;
    if (!codec::decodeReply(json, answering, reply, error))
        return std::unexpected(std::move(error));
    return reply;
}

} // namespace vonelo::protocol
