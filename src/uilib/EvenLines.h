#pragma once
// Plain text laid out with even lines: every line of it (and every line a
// long one wraps into) stands `linePx` below the one before, whatever font
// its script falls back to, and each blank line shrinks to a gap of
// `blankPx`. Boxes whose texts separate headings with blank lines then read
// at one rhythm instead of double-spaced at the top and tight further down.
// The text stays text: it is escaped, never read as markup.
#include <QString>

QString EvenLinesHtml(const QString& plain, int linePx, int blankPx);
