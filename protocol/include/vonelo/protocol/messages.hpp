#pragma once

// The helper's four operations and their replies as values, shared by both
// programs. Free of std::expected so the decoders also build under the fuzzing
// toolchain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vonelo/protocol/build_constants.hpp"

namespace vonelo::protocol {

// The service's name, label and signing identifier. kSocketPath comes with the other
// deployment facts.
inline constexpr std::string_view kServiceName = kHelperIdentifier;

// Configurations travel inside the start request and can be megabytes.
inline constexpr std::size_t kMaxFrameSize = 32u << 20;
// A request is one flat object; anything nested deeper than this is refused before
// the parser builds a value of it.
inline constexpr std::size_t kMaxRequestDepth = 16;

struct GetVersionRequest {
    bool operator==(const GetVersionRequest&) const = default;
};
struct StartCoreRequest {
    std::string corePath;
    std::string resourceDir;
    std::string config;
    bool operator==(const StartCoreRequest&) const = default;
};
struct StopCoreRequest {
    bool operator==(const StopCoreRequest&) const = default;
};
struct GetCoreStatusRequest {
    bool operator==(const GetCoreStatusRequest&) const = default;
};
using Request = std::variant<GetVersionRequest, StartCoreRequest, StopCoreRequest, GetCoreStatusRequest>;

// getVersion: never absent.
struct VersionReply {
    std::string version;
    bool operator==(const VersionReply&) const = default;
};
// startCore: no message on success, one message otherwise.
struct StartReply {
    std::optional<std::string> message;
    bool operator==(const StartReply&) const = default;
};
// stopCore: always empty.
struct StopReply {
    bool operator==(const StopReply&) const = default;
};
// The largest run number: every number up to it survives a trip through a JavaScript number.
inline constexpr std::uint64_t kMaxRun = (std::uint64_t(1) << 53) - 1;
// getCoreStatus. `run` tells one core run from another while one runs (0 when none does): a stop and a
// start made by another client between two polls show as a new number, where `running` stays true.
// How a run that nobody stopped ended: its number, and the last error the core wrote (empty when it
// wrote none). Told only to the user who started that run, and only while no core runs.
struct RunEnd {
    std::uint64_t run = 0;
    std::string lastError;
    bool operator==(const RunEnd&) const = default;
};
struct StatusReply {
    bool running = false;
    std::uint64_t run = 0;
    std::optional<RunEnd> ended = std::nullopt;
    bool operator==(const StatusReply&) const = default;
};
using Reply = std::variant<VersionReply, StartReply, StopReply, StatusReply>;

// The operation names on the wire.
std::string_view operationName(const Request& request);

std::string encodeRequest(const Request& request);
std::string encodeReply(const Reply& reply);
// A frame: the payload's length in 4 bytes, big-endian, then the payload.
inline constexpr std::size_t kFrameHeaderSize = 4;
std::string encodeFrame(std::string_view payload);

// Reads one frame from bytes as they arrive, in pieces of any size. Both programs read
// every frame through it, so a length is checked against the limit in one place.
class FrameDecoder {
  public:
    enum class Status {
        needMore, // the header or part of the payload is still missing
        complete, // takePayload() has the frame
        tooLarge, // the header announces more than the limit: read no further
    };

    explicit FrameDecoder(std::size_t maxSize = kMaxFrameSize) : maxSize_(maxSize) {}

    // Takes the bytes that belong to this frame from the front of `bytes` and returns
    // how many it took: fewer than offered once the frame is complete or too large.
    std::size_t feed(std::string_view bytes);

    Status status() const { return status_; }
    // How many more bytes the frame needs; reading no more than this never reads past
    // the frame. Zero once it is complete or too large.
    std::size_t missing() const;
    // Whether the whole header has arrived (its length is known).
    bool hasHeader() const { return headerSize_ == kFrameHeaderSize; }
    // The payload of a complete frame (of an incomplete one, what has come), handed
    // over once.
    std::string takePayload() { return std::move(payload_); }

  private:
    std::size_t maxSize_;
    Status status_ = Status::needMore;
    char header_[kFrameHeaderSize] = {};
    std::size_t headerSize_ = 0;
    std::size_t length_ = 0;
    std::string payload_;
};

namespace codec {
// The decoders behind the public ones in wire.hpp; false with `error` set on failure.
bool decodeRequest(std::string_view json, Request& out, std::string& error);
bool decodeReply(std::string_view json, const Request& answering, Reply& out, std::string& error);
} // namespace codec

} // namespace vonelo::protocol
