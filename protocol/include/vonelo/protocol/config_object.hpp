#pragma once

// A configuration that is a JSON object, read and printed exactly as the JSON library would, without
// building a tree of all of it.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::protocol {

// How deep arrays and objects may nest in a configuration read as a JSON object, the object itself
// counting as one. Real profiles stay below ten. The limit keeps what reads and prints such a text from
// recursing without end and the indented print from growing with the square of the depth (a 32 KB
// text of brackets would print as half a gigabyte).
inline constexpr std::size_t maxConfigNesting = 64;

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

} // namespace config_object

} // namespace vonelo::protocol
