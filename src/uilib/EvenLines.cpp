/*
 * Turns plain text into one HTML paragraph per non-blank line, each with a fixed line height and a
 * top margin of blankPx for each blank line before it.
 */
#include "uilib/EvenLines.h"

#include <QStringList>

QString EvenLinesHtml(const QString& plain, int linePx, int blankPx) {
    QString html;
    int blanks = 0;
    bool first = true;
    for (const QString& line : plain.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) {
            // Blank lines above the first line or below the last show nothing.
            if (!first) ++blanks;
            continue;
        }
        // For the lines "A", "", "", "B" and a blankPx of 6, B gets margin-top 12px; a line of
        // only spaces counts as blank.
        html += QStringLiteral("<p style=\"margin:0;margin-top:%1px;line-height:%2px;white-space:pre-wrap\">%3</p>")
                    .arg(blanks * blankPx)
                    .arg(linePx)
                    .arg(line.toHtmlEscaped());
        blanks = 0;
        first = false;
    }
    return html;
}
