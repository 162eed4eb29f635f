#pragma once

// The line machinery shared by the guard and the app's configuration builder. Lines are views into the
// text they were split from.

#include "vonelo/platform/utf8.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vonelo::protocol::config_lines {

// A byte that starts no valid UTF-8 sequence decodes to this, with length 1.
inline constexpr char32_t invalidCodePoint = platform::utf8::invalid;

using CodePoint = platform::utf8::CodePoint;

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

// The same text as joinLines, as pieces to write one after another: lines that follow each other in
// `source` with an LF between them there come out as one view of it, so a large text is written without
// being copied. Views outside `source` are taken as they are, each followed by its own LF.
std::vector<std::string_view> linePieces(std::span<const std::string_view> lines, std::string_view source);

} // namespace vonelo::protocol::config_lines
