#pragma once

// How `ctl` lays text out on a terminal: widths in columns rather than bytes (a Chinese or emoji
// node name takes two columns a character), tables whose columns line up whatever the names are,
// colour only where a person reads it, and byte counts in the same figures the page shows.
// Portable: nothing beyond isatty, and no GUI library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonelo::app::term {

// The columns a terminal gives `utf8`. East Asian wide and fullwidth characters and emoji take
// two; combining marks, joiners, variation selectors, skin tones after an emoji and control
// characters none; an emoji joined by U+200D to the next, and a pair of regional indicators (a
// flag), take the two of one emoji; U+FE0F turns a text-style symbol ("❤") into its two-column
// emoji. Each byte that is not valid UTF-8 takes one (the terminal shows U+FFFD for it).
std::size_t displayWidth(std::string_view utf8);

enum class Align { left, right };

// `text` with spaces added, on the right (left) or on the left (right), up to `width` columns. Text
// already wider is returned whole: a name is never cut.
std::string padded(std::string_view text, std::size_t width, Align align = Align::left);

// Whether output to `fd` should be coloured: a terminal, NO_COLOR unset or empty (any other
// value turns colour off, as no-color.org has it), and TERM not "dumb".
bool colourWanted(int fd);

enum class Colour { plain, bold, dim, green, yellow, red, cyan };

// `text` between the SGR codes of `colour` and the reset; `text` unchanged when `colour` is plain,
// `enabled` is false or there is no text.
std::string painted(std::string_view text, Colour colour, bool enabled);

struct Column {
    std::string header;
    Align align = Align::left;
};

struct Cell {
    Cell(std::string content, Colour paint = Colour::plain) : text(std::move(content)), colour(paint) {}
    Cell(const char* content, Colour paint = Colour::plain) : text(content), colour(paint) {}

    std::string text;
    Colour colour = Colour::plain;
};

// Rows under a header, each column as wide as its widest cell (in columns, colour codes never
// counted), columns two spaces apart, right-aligned columns padded on the left. No line ends in
// a space: a left-aligned last column is not padded, and empty cells at the end of a row are
// left out. A table without rows renders its header alone, so a listing that is empty still
// says what it would list.
class Table {
  public:
    explicit Table(std::vector<Column> columns);

    // A row with fewer cells than columns has empty cells after them; cells beyond the columns
    // are dropped. Control characters in a cell (a tab, a newline, an escape sequence in a name
    // from a subscription) would break the row or drive the terminal: each is shown as U+FFFD.
    void add(std::vector<Cell> cells);

    bool empty() const { return rows_.empty(); }

    // Every line ends in "\n"; the header is bold when `colour`.
    std::string render(bool colour) const;

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<Cell>> rows_;
};

// Byte counts and rates exactly as the page shows them: binary units B, KB, MB, GB, TB, one
// decimal below 100 of a unit and none from 100 on ("1.5 KB", "512 B", "100 MB", "1.2 MB/s").
std::string formatBytes(std::uint64_t bytes);
std::string formatRate(std::uint64_t bytesPerSecond);

} // namespace vonelo::app::term
