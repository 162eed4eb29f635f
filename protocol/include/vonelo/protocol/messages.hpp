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

namespace vonelo::protocol {

// The service's name, label and signing identifier.
inline constexpr std::string_view kServiceName = "us.moltenreed.Vonelo.Helper";
inline constexpr std::string_view kSocketPath = "/run/us.moltenreed.Vonelo.Helper.sock";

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
// getCoreStatus.
struct StatusReply {
    bool running = false;
    bool operator==(const StatusReply&) const = default;
};
using Reply = std::variant<VersionReply, StartReply, StopReply, StatusReply>;

// The operation names on the wire.
std::string_view operationName(const Request& request);

std::string encodeRequest(const Request& request);
std::string encodeReply(const Reply& reply);
std::string encodeFrame(std::string_view payload);

namespace codec {
// The decoders behind the public ones in wire.hpp; false with `error` set on failure.
bool decodeRequest(std::string_view json, Request& out, std::string& error);
bool decodeReply(std::string_view json, const Request& answering, Reply& out, std::string& error);
bool decodeFrame(std::string_view bytes, std::size_t maxSize, std::string& payload, std::string& error);
} // namespace codec

} // namespace vonelo::protocol
