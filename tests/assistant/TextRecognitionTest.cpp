// Real text recognition of pictures drawn here: known Chinese and English lines in a CJK font,
// read back in reading order.
#include "assistant/TextRecognizer.h"
#include "assistant/WindowText.h"

#include "support/TestSupport.h"

#include <QFont>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>

using namespace nimbra;

namespace {

// A line of text and where to draw it. As the point lies on the baseline, the letters stand above
// it and a y near 0 would cut them off.
struct Placed {
    QString text;
    QPoint at; // the baseline's left end
};

// Fills the background first, since a new QImage holds undefined pixels. The font size is in
// pixels rather than points, so the picture does not depend on the screen's resolution.
QImage drawn(QSize size, const QList<Placed> &lines, QColor background, QColor ink, int pixels)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(background);
    QPainter painter(&picture);
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(pixels);
    painter.setFont(font);
    painter.setPen(ink);
    for (const Placed &line : lines)
        painter.drawText(line.at, line.text);
    return picture;
}

// Edits (insertions, deletions, substitutions) between two texts, by Unicode scalar.
int editDistance(const QString &a, const QString &b)
{
    // Converted to UCS-4 so that an ideograph outside the basic plane, two units in a QString,
    // counts as one edit and not two.
    const QList<uint> x = a.toUcs4();
    const QList<uint> y = b.toUcs4();
    // One row of the usual table is enough. Before round i it holds the distances from the first
    // i-1 characters of a to each beginning of b, and the round overwrites it from left to right.
    QList<int> row(y.size() + 1);
    // From an empty text to the first j characters takes j insertions. If a is empty this row is
    // already the answer.
    for (qsizetype j = 0; j <= y.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        // Keeps the value up and to the left, which the overwriting would otherwise lose.
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const int above = row[j];
            // Deletion, insertion, then match or substitution. For "三点" against "二点" the row goes
            // from 0 1 2 to 1 1 2 and then to 2 2 1, so the distance is 1.
            row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// Works on its own copy of the text. Only the ordinary space U+0020 goes, so tabs and ideographic
// spaces stay.
QString withoutSpaces(QString text)
{
    return text.remove(u' ');
}

// True for plain ASCII, digits and punctuation included, so "Meeting at 10:30" is compared
// strictly. One ideograph or full-width mark is enough to make a line non-Latin, and an empty text
// counts as Latin.
bool isLatin(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace

TEST(TextRecognition, KnownLinesComeBackInReadingOrder)
{
    struct Case {
        const char *name;
        QSize size;
        QList<Placed> lines; // in reading order
        QColor background;
        QColor ink;
        int pixels;
    };
    // In the two-column case both upper texts have their baseline at y = 70. They must come back
    // as separate lines, left before right, and both before the line at y = 150.
    const Case cases[] = {
            {"a chat in Chinese and English",
             QSize(640, 320),
             {{QStringLiteral("明天下午三点开会"), {30, 60}},
              {QStringLiteral("Please bring the report"), {30, 130}},
              {QStringLiteral("好的，我会准时到"), {30, 200}},
              {QStringLiteral("See you tomorrow"), {30, 270}}},
             Qt::white,
             Qt::black,
             28},
            {"small interface text",
             QSize(420, 160),
             {{QStringLiteral("张三：周末去爬山吗"), {16, 40}},
              {QStringLiteral("Meeting at 10:30"), {16, 90}},
              {QStringLiteral("李四：可以"), {16, 140}}},
             Qt::white,
             QColor(40, 40, 40),
             15},
            {"light text on a dark window",
             QSize(560, 200),
             {{QStringLiteral("晚上一起吃饭"), {30, 70}},
              {QStringLiteral("Dinner at seven"), {30, 150}}},
             QColor(30, 30, 30),
             QColor(230, 230, 230),
             28},
            {"two columns on one line, then a line below",
             QSize(760, 200),
             {{QStringLiteral("Left side"), {30, 70}},
              {QStringLiteral("右边的文字"), {460, 70}},
              {QStringLiteral("Below both"), {30, 150}}},
             Qt::white,
             Qt::black,
             28},
    };
    const TesseractTextRecognizer recognizer;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto observations
                = recognizer.recognize(drawn(c.size, c.lines, c.background, c.ink, c.pixels));
        ASSERT_TRUE(observations) << observations.error().reason.toStdString();
        const auto text = windowtext::recognizedText(*observations);
        ASSERT_TRUE(text);
        const QStringList read = text->split(u'\n');
        // Each expected line is found, after the one before it.
        qsizetype from = 0;
        // The lines are matched as a subsequence: extra lines between them are allowed, a missing
        // or misplaced one is not.
        for (const Placed &line : c.lines) {
            // Latin letter for letter (the engine may run two words together); a stroke or two
            // of the ideographs may be misread.
            const bool latin = isLatin(line.text);
            // Two edits are a wide margin on short lines: "李四：可以" has five characters, so three
            // right ones in place suffice.
            const auto found
                    = std::find_if(read.cbegin() + from, read.cend(), [&](const QString &r) {
                          return latin ? withoutSpaces(r) == withoutSpaces(line.text)
                                       : editDistance(r, line.text) <= 2;
                      });
            // Must end the test rather than go on, since the next start is worked out from the
            // position found.
            ASSERT_NE(found, read.cend()) << "missing " << line.text.toStdString() << " in:\n"
                                          << text->toStdString();
            // Starts after the match, so one line read cannot serve two expected ones. After a
            // match on the last line the range is empty and the next expected line counts as
            // missing.
            from = found - read.cbegin() + 1;
        }
    }
}

// An empty picture is a success without text, not an error. The null image belongs here too, so
// callers need not test for it first.
TEST(TextRecognition, PicturesWithoutTextGiveNoText)
{
    const TesseractTextRecognizer recognizer;
    struct Case {
        const char *name;
        QImage picture;
    };
    QImage white(400, 300, QImage::Format_RGB32);
    white.fill(Qt::white);
    QImage dark(400, 300, QImage::Format_RGB32);
    dark.fill(QColor(20, 20, 20));
    const Case cases[] = {{"white", white}, {"dark", dark}, {"null", QImage()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto observations = recognizer.recognize(c.picture);
        ASSERT_TRUE(observations);
        EXPECT_EQ(windowtext::recognizedText(*observations), std::nullopt);
    }
}

TEST(TextRecognition, AMissingLanguageModelIsTheEnginesError)
{
    test::ScratchHome home; // an empty folder stands for language data that is not there
    // Building the recogniser reports nothing. The missing data shows up in the result of
    // recognize().
    const TesseractTextRecognizer recognizer(home.path());
    QImage picture(100, 100, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const auto observations = recognizer.recognize(picture);
    ASSERT_FALSE(observations);
    // The description is static and so the same whatever the engine gave as its reason. The user
    // sees this sentence, not the reason.
    EXPECT_EQ(TextRecognitionError::description(),
              QStringLiteral("文字识别暂时无法使用，请稍后重试。"));
}
