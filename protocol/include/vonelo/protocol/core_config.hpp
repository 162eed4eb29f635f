#pragma once

// What the app and the helper both do to a core configuration before the core sees it, and the line
// machinery both need to patch one.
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

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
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

// How deep arrays and objects may nest in a configuration read as a JSON object, the object itself
// counting as one. Real profiles stay below ten. The limit keeps what reads and prints such a text from
// recursing without end and the indented print from growing with the square of the depth (a 32 KB
// text of brackets would print as half a gigabyte).
inline constexpr std::size_t maxConfigNesting = 64;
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

// The object form without a tree of the whole configuration: a profile of megabytes is mostly lists the
// core reads and nobody here changes, so only the top-level members are kept apart, each value already
// printed as the JSON library prints it, and the few members that change are parsed on their own.
namespace config_object {

enum class Refusal {
    // The JSON library's strict parser would refuse the text, or it is not an object.
    notAnObject,
    // A key repeated in some object, found before the rest of the text was read: whether the text is valid
    // at all, and if so which value wins and where, are left to the library.
    leftToLibrary,
    // Arrays and objects nested deeper than maxConfigNesting, found before the rest of the text was read.
    tooDeep,
};

// The library's strict parse (comments refused), for a text the members leave to it. Nesting deeper than
// maxConfigNesting is refused as tooDeep without building what lies deeper; anything else the library
// refuses, or a top level that is not an object, is notAnObject.
std::expected<nlohmann::ordered_json, Refusal> parseWithLibrary(std::string_view text);

class Members {
  public:
    // Reads `text` exactly as the JSON library's strict parser does: a leading byte-order mark, whitespace
    // of space, tab, LF and CR only, a NUL byte ending the input, strict UTF-8, escapes and numbers as it
    // keeps them.
    static std::expected<Members, Refusal> parse(std::string_view text);

    bool contains(std::string_view key) const;
    // True when the member is present and its value is an object.
    bool holdsObject(std::string_view key) const;
    // The member's value, parsed on its own; null when absent.
    nlohmann::ordered_json value(std::string_view key) const;
    // As the library's assignment through operator[]: in place when present, otherwise at the end.
    void set(std::string_view key, const nlohmann::ordered_json& value);
    void erase(std::string_view key);
    // What the library's dump(2, ' ', false) prints for the object.
    std::string dump() const;

  private:
    struct Member {
        std::string key;
        std::string printedKey;
        // The value as printed one level deep: a part of printed_, or its own text once set.
        std::size_t begin = 0, end = 0;
        std::string own;
        bool owned = false;
    };
    std::string_view printedValue(const Member& member) const;
    const Member* find(std::string_view key) const;

    std::string printed_;
    std::vector<Member> members_;
};

// Both halves of the guard on the members, with the same result as on the parsed object.
void guardControllerMembers(Members& config);

} // namespace config_object

// The line machinery shared by the guard and the app's configuration builder. Lines are views into the
// text they were split from.
namespace config_lines {

// A byte that starts no valid UTF-8 sequence decodes to this, with length 1.
inline constexpr char32_t invalidCodePoint = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF count as one invalid byte, so a
// malformed text can never smuggle in a line break or a blank. `at` must be inside `text`.
CodePoint decodeAt(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUTF8(std::string& out, char32_t c);

// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t c);
// A Unicode space separator (general category Zs) or a tab.
bool isBlank(char32_t c);

// The text after its leading blanks.
std::string_view dropLeadingBlanks(std::string_view text);
// The text after its leading blanks and line breaks.
std::string_view dropLeadingBlanksAndBreaks(std::string_view text);

// Splits at every line break; a CR LF pair is one break (block scalars in Windows-made files keep their
// content), every other break character ends a line on its own. A final break yields a final empty line.
std::vector<std::string_view> splitLines(std::string_view text);

// True when the line starts, at its first character, with `key:`, `"key":` or `'key':` (case-sensitive;
// an indented line never matches, nor does a longer key that merely starts with the same letters).
bool isTopLevelKeyLine(std::string_view line, std::string_view key);

// True for a line that cannot start a new top-level entry: empty, indented, or a column-0 comment.
bool continuesBlock(std::string_view line);

// Drops every top-level block of the keys: a key's line and what follows it up to the next line that
// starts at column 0 with something other than a comment. Blank lines and column-0 comments directly
// after a dropped block go with it; repeated occurrences all go.
void removeTopLevelKeys(std::vector<std::string_view>& lines,
                        std::span<const std::span<const std::string_view>> keyLists);

// Drops everything after the first YAML document: from a document end marker ("..."), or from a document
// start marker ("---") that follows the first document's content or explicit start, on. The core reads the
// first document only, so nothing it would see goes; lines appended afterwards land in that document.
void keepFirstDocument(std::vector<std::string_view>& lines);

// The lines joined with LF, each followed by one LF.
std::string joinLines(std::span<const std::string_view> lines);

} // namespace config_lines

} // namespace vonelo::protocol
