#pragma once

// What the app and the helper both do to a core configuration before the core sees it.
//
// The core's controller drives a root process, so nothing in a configuration may reach it without the
// secret: the Unix-socket and named-pipe controllers never check it, `external-ui` serves the core's home
// directory (which holds this very configuration, secret included) to anyone at `/ui/` with CORS `*`,
// `external-controller-tls` carries the controller to the LAN and `external-controller-cors` decides which
// web pages may call it. `listeners` and `tunnels` open ports of their own on any address, a tunnel even
// forwarding one to the controller, while the core is meant to listen on our mixed port only. Removing those
// lines is not enough on its own: a YAML merge key (`<<: *base`) brings back whatever an anchored mapping
// holds. An explicit key in the same mapping wins over a merged one, so after the removal each of them is
// written again, explicitly, with a value that turns it off.

#include "vonelo/protocol/config_lines.hpp"
#include "vonelo/protocol/config_object.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::protocol {

// Top-level keys that would expose the controller or the core's home directory, or open listeners beyond
// our mixed port; removed from every configuration.
inline constexpr std::array<std::string_view, 9> controllerExposureKeys = {"external-controller-unix",
                                                                           "external-controller-pipe",
                                                                           "external-controller-tls",
                                                                           "external-controller-cors",
                                                                           "external-ui",
                                                                           "external-ui-name",
                                                                           "external-ui-url",
                                                                           "listeners",
                                                                           "tunnels"};

// What is written after the removal, in this order, as YAML lines (each value is also JSON). Empty
// strings switch the listeners and the UI off. `null` where the core's published schema refuses an empty
// string: the core's YAML decoder leaves a string field at its default for a null, and those defaults are
// off ("" for the TLS controller; the download URL is only used when `external-ui` is set, which it never
// is). An empty CORS mapping keeps the core's defaults and stops a merged one from replacing them; empty
// lists of listeners and tunnels open nothing.
inline constexpr std::array<std::string_view, 9> explicitControllerLines = {
    "external-controller-unix: \"\"",
    "external-controller-pipe: \"\"",
    "external-ui: \"\"",
    "external-ui-name: \"\"",
    "external-ui-url: null",
    "external-controller-tls: null",
    "external-controller-cors: {}",
    "listeners: []",
    "tunnels: []",
};
// Written when a configuration has no top-level `external-controller`.
inline constexpr std::string_view noTCPControllerLine = "external-controller: null";

// What a configuration nested deeper is refused with.
inline constexpr std::string_view configNestedTooDeeplyText =
    "配置中的列表或映射嵌套超过 64 层,无法使用,请检查配置内容是否完整正确";

// Removes every key of controllerExposureKeys and writes explicitControllerLines, on the configuration
// as a JSON object when it is one (after leading blanks and line breaks, strict JSON, top level an object;
// the result is indented JSON in the configuration's member order), and line by line as YAML otherwise
// (the result has LF line ends and a final LF). `secret` and `external-controller` are never removed: the
// caller may not know the secret. When there is no top-level `external-controller` at all,
// `external-controller: null` is written too, so a merged one (possibly without any secret) cannot switch
// the TCP controller on. Idempotent: guarding a guarded configuration changes nothing.
// A JSON object nested deeper than maxConfigNesting is refused with configNestedTooDeeplyText.
std::expected<std::string, std::string> guardControllerKeys(std::string_view config);

// The two halves of the guard, for a caller that patches more than these keys in the same passes.
// Line form: `lines` keeps its first YAML document only and loses the exposure keys' blocks together with
// those of `alsoRemove`, then gets the explicit lines (which live in static storage) appended. The builder
// appends its own lines in between.
void removeControllerExposure(std::vector<std::string_view>& lines,
                              std::initializer_list<std::span<const std::string_view>> alsoRemove = {});
void appendExplicitControllerLines(std::vector<std::string_view>& lines);
// Object form: both halves at once; the explicit members go to the end in the same order.
void guardControllerMembers(nlohmann::ordered_json& config);

namespace config_object {

// Both halves of the guard on the members, with the same result as on the parsed object.
void guardControllerMembers(Members& config);

} // namespace config_object

} // namespace vonelo::protocol
