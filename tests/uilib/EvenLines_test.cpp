// Even lines laid out by Qt's own text layout, with the fonts the skins use:
// every line the same distance below the one before, in Latin and Chinese
// alike, blank lines as small gaps, and the text never read as markup.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <vector>

#include "UiTestSupport.h"
#include "uilib/EvenLines.h"

namespace {

// Step heights the tests expect: each text line advances kLine pixels, and each blank line adds
// kBlank on top of that. For example, a line, one blank line, then another line gives a step of 22
// + 9 = 31.
constexpr int kLine = 22;
constexpr int kBlank = 9;

// The top of every laid-out line, wrapped ones included, in order.
std::vector<int> LineTops(const QString& html, int width) {
    // Fixes the default font at 10-point Noto Sans, so the steps depend on the line heights
    // EvenLinesHtml sets and not on the machine's default font.
    QTextDocument doc;
    doc.setDefaultFont(QFont(QStringLiteral("Noto Sans"), 10));
    doc.setHtml(html);
    doc.setTextWidth(width);
    doc.documentLayout();  // lays it out
    std::vector<int> tops;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        // A line's position is relative to its block, so adding the block's top gives document
        // coordinates. qRound turns the fractional result into whole pixels so steps can be
        // compared exactly.
        const QRectF box = doc.documentLayout()->blockBoundingRect(b);
        QTextLayout* layout = b.layout();
        for (int i = 0; i < layout->lineCount(); ++i)
            tops.push_back(qRound(box.top() + layout->lineAt(i).position().y()));
    }
    return tops;
}

// Differences between consecutive tops: n tops give n-1 steps, and fewer than two tops give an
// empty vector.
std::vector<int> Steps(const std::vector<int>& tops) {
    std::vector<int> steps;
    for (std::size_t i = 1; i < tops.size(); ++i) steps.push_back(tops[i] - tops[i - 1]);
    return steps;
}

}  // namespace

TEST(EvenLines, LinesOfEitherLanguageStandEquallyApartAndBlankLinesAreGaps) {
    uitest::StartToolkit();
    struct Case {
        const char* name;
        QString text;
        std::vector<int> steps;
    };
    // A blank line never counts as a line of its own; it only adds kBlank to the step into the
    // next text line. The English text has five text lines, so it has four steps, and its leading
    // and trailing newlines add none.
    const std::vector<Case> cases = {
        {"English", QStringLiteral("\n< Server Port Information\n\nhttp port: 80 https port: 443\n\n< Deploying "
                                   "Certificate\n\napply certificate...\napply certificate completed\n"),
         {kLine + kBlank, kLine + kBlank, kLine + kBlank, kLine}},
        {"Chinese and Latin lines mixed",
         QStringLiteral("< 部署证书\n\n申请证书中...\napply certificate completed\n部署证书完成\n\n< 部署结果"),
         {kLine + kBlank, kLine, kLine, kLine + kBlank}},
        {"two blank lines make two gaps", QStringLiteral("a\n\n\nb"), {kLine + 2 * kBlank}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Steps(LineTops(EvenLinesHtml(c.text, kLine, kBlank), 600)), c.steps) << c.name;
    }
}

TEST(EvenLines, WrappedLinesKeepTheSameStep) {
    uitest::StartToolkit();
    const QString longLine = QStringLiteral("自动部署证书失败，请检查设置，或发送日志到邮箱：").repeated(4) +
                             QStringLiteral(" Automatically deploy certificate failed, please check setting");
    const std::vector<int> tops = LineTops(EvenLinesHtml(QStringLiteral("< result\n\n") + longLine, kLine, kBlank), 300);
    // More than three tops means the line after "< result" wrapped into at least three lines, so
    // at least two wrapped steps get checked.
    ASSERT_GT(tops.size(), 3u);
    const std::vector<int> steps = Steps(tops);
    EXPECT_EQ(steps.front(), kLine + kBlank);
    // Every step after the first falls between wrapped parts of the same paragraph, and it must
    // still equal kLine, just as steps between separate lines do.
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i], kLine) << "line " << i;
}

TEST(EvenLines, TextIsEscapedNotMarkup) {
    uitest::StartToolkit();
    QTextDocument doc;
    // Tags, the ampersand and the leading spaces must all come back unchanged from setHtml, which
    // holds only if EvenLinesHtml escapes the text instead of passing it through as markup.
    doc.setHtml(EvenLinesHtml(QStringLiteral("<b>site</b> & <a href=\"x\">link</a>\n  indented"), kLine, kBlank));
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("<b>site</b> & <a href=\"x\">link</a>\n  indented"));
}
