#pragma once

// The one UTF-8 decoder: the core's log, the guard's and the builder's line machinery, the JSON
// printer and the user's files all read text through it, so they agree on what is a character.
// Portable: no system call, no locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace vonelo::platform {

namespace utf8 {

// What an ill-formed sequence decodes to.
inline constexpr char32_t invalid = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;
};

// The character at `at`, which must be inside `text`. Only the well-formed sequences of the Unicode
// standard (table 3-7) decode: an overlong form, a surrogate, a value past U+10FFFF, a stray
// continuation byte or a sequence cut short is `invalid`, with the length of its maximal subpart
// (the lead byte and the continuation bytes that still fitted; at least 1).
CodePoint decodeAt(std::string_view text, std::size_t at);

// Where the first byte that belongs to no well-formed sequence is; npos when there is none.
std::size_t firstInvalid(std::string_view bytes);

// True when every byte belongs to a well-formed sequence.
bool isValid(std::string_view bytes);

} // namespace utf8

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD: each maximal
// subpart of an ill-formed sequence (an impossible byte, a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF, a sequence cut short) becomes one
// U+FFFD, as the Unicode standard recommends. The bytes are often a tail cut from a
// longer text, so a character cut at the start (up to three leading continuation
// bytes) also shows as a single U+FFFD, just as one cut at the end does.
std::string decodeUtf8Lossy(std::string_view bytes);

} // namespace vonelo::platform
