#!/usr/bin/env python3
"""Prints the range table app/shell/src/terminal_output.cpp measures text with.

Reads the Unicode Character Database as Debian's unicode-data package installs it
(`apt-get install unicode-data`: /usr/share/unicode), or from the folder given as the only argument. Paste the output between the
"generated" markers in terminal_output.cpp and name the Unicode version there.

Each range carries flags:
  Z  no column of its own: controls, nonspacing and enclosing marks, format characters (except the
     soft hyphen and the prepended concatenation marks, which terminals draw), Hangul medial vowels
     and final consonants (they join the syllable before them)
  W  two columns: East_Asian_Width W or F, with the unassigned code points that default to W
  P  an emoji a joiner may join or a skin tone may follow: Extended_Pictographic or
     Emoji_Presentation
  T  a text-style emoji that U+FE0F turns into its two-column emoji form (the "emoji style" lines
     of emoji-variation-sequences.txt)
Code points in no range take one column.
"""

import os
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
ZERO, WIDE, PICTOGRAPHIC, TEXT_STYLE = 1, 2, 4, 8
NAMES = [(ZERO, "Z"), (WIDE, "W"), (PICTOGRAPHIC, "P"), (TEXT_STYLE, "T")]

flags = [0] * 0x110000


def fields(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as data:
        for line in data:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def mark(first, last, flag):
    for cp in range(first, last + 1):
        flags[cp] |= flag


# The W defaults the file's header names for code points it does not list.
for first, last in [(0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
                    (0x30000, 0x3FFFD)]:
    mark(first, last, WIDE)
for cps, width in fields("EastAsianWidth.txt"):
    first, last = code_points(cps)
    for cp in range(first, last + 1):
        flags[cp] = (flags[cp] | WIDE) if width in ("W", "F") else (flags[cp] & ~WIDE)

# UnicodeData.txt names a range by its first and last lines.
range_start = None
for line in fields("UnicodeData.txt"):
    cp, name, category = int(line[0], 16), line[1], line[2]
    if name.endswith(", First>"):
        range_start = cp
        continue
    first = range_start if name.endswith(", Last>") else cp
    range_start = None
    if category in ("Cc", "Mn", "Me") or (category == "Cf" and cp != 0x00AD):
        mark(first, cp, ZERO)
mark(0x1160, 0x11FF, ZERO)
mark(0xD7B0, 0xD7FF, ZERO)
# Format characters that are drawn: the number signs that span the digits after them.
for cps, prop in fields("PropList.txt"):
    if prop == "Prepended_Concatenation_Mark":
        first, last = code_points(cps)
        for cp in range(first, last + 1):
            flags[cp] &= ~ZERO

for cps, prop in fields("emoji/emoji-data.txt"):
    if prop in ("Extended_Pictographic", "Emoji_Presentation"):
        mark(*code_points(cps), PICTOGRAPHIC)
for cps, style, *_ in fields("emoji/emoji-variation-sequences.txt"):
    base, selector = (int(cp, 16) for cp in cps.split())
    if selector == 0xFE0F and style == "emoji style":
        mark(base, base, TEXT_STYLE)

# A zero-width code point never takes columns, whatever its East_Asian_Width.
for cp in range(0x110000):
    if flags[cp] & ZERO:
        flags[cp] &= ~WIDE

entries = []
cp = 0
while cp < 0x110000:
    end = cp
    while end + 1 < 0x110000 and flags[end + 1] == flags[cp]:
        end += 1
    if flags[cp]:
        names = " | ".join(name for bit, name in NAMES if flags[cp] & bit)
        entries.append("{0x%04X, 0x%04X, %s}," % (cp, end, names))
    cp = end + 1

for index in range(0, len(entries), 3):
    print("    " + " ".join(entries[index:index + 3]))
print("// %d ranges" % len(entries), file=sys.stderr)
