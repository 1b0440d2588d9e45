/*
 * Fills the clipboard with different contents, calls putTextOnClipboard and checks that plain text
 * is the sole format left.
 */
#include "platform/ClipboardText.h"
#include "support/TestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace nimbra {
namespace {

using namespace Qt::StringLiterals;

TEST(ClipboardText, TheTextAloneReplacesWhateverTheClipboardHeld)
{
    struct Case {
        const char *held;
        // Builds a new object on each call, because setMimeData hands ownership to the clipboard
        // and an object cannot be given away twice.
        std::function<QMimeData *()> earlier;
    };
    const std::vector<Case> cases = {
            {"nothing", [] { return new QMimeData; }},
            {"plain text",
             [] {
                 auto *data = new QMimeData;
                 data->setText(u"earlier text"_s);
                 return data;
             }},
            {"rich text and a picture",
             [] {
                 auto *data = new QMimeData;
                 data->setText(u"earlier"_s);
                 data->setHtml(u"<b>earlier</b>"_s);
                 QImage picture(4, 4, QImage::Format_RGB32);
                 picture.fill(Qt::red);
                 data->setImageData(picture);
                 return data;
             }},
    };
    QClipboard *clipboard = QGuiApplication::clipboard();
    for (const Case &c : cases) {
        clipboard->setMimeData(c.earlier());
        putTextOnClipboard(u"复制的 text"_s);
        const QMimeData *copied = clipboard->mimeData();
        ASSERT_NE(copied, nullptr) << c.held;
        EXPECT_EQ(copied->text(), u"复制的 text"_s) << c.held;
        // Comparing the whole list matters: a leftover HTML or image format would let another
        // program paste the earlier content although text() is already right.
        EXPECT_EQ(copied->formats(), QStringList{u"text/plain"_s}) << c.held;
    }
}

} // namespace
} // namespace nimbra
