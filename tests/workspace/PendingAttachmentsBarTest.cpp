// The pending attachments: chips kept by attachment id, what each shows, and removal that leaves
// the clicked chip alone until its click has returned.
#include "workspace/PendingAttachmentsBar.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
namespace {

// Feeds lists of PhotoAttachment to a shown PendingAttachmentsBar and reads back its chips, labels
// and geometry. The fixture writes real JPEG files under a scratch home, and a document differs
// from a picture by carrying documentText. Child widgets are looked up by object name, so those
// names are part of what the tests depend on. Removal is a round trip: the bar emits
// removeRequested, the owner shortens its own list, and setAttachments brings the bar into line
// with it.
class PendingAttachmentsBarTest : public ::testing::Test {
protected:
    PhotoAttachment picture(const QString &name)
    {
        const QString path = home.filePath(name);
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        EXPECT_TRUE(image.save(path, "JPEG"));
        return PhotoAttachment{.path = path, .filename = name};
    }
    // Writes nothing at path; the non-empty documentText alone sets this attachment apart from a
    // picture.
    PhotoAttachment document(const QString &name, const QString &path)
    {
        return PhotoAttachment{.path = path, .filename = name, .documentText = u"内容"_s};
    }
    // Reads the accessible name because the label's text may be cut to fit, while the accessible
    // name stays whole.
    static QStringList names(const PendingAttachmentsBar &bar)
    {
        QStringList result;
        for (AttachmentChip *chip : bar.chips())
            result.append(chip->findChild<QLabel *>(u"attachmentName"_s)->accessibleName());
        return result;
    }

    test::ScratchHome home;
};

// A name is shown whole while its chip fits in the bar; only a chip wider than the bar cuts its
// name, in the middle, so that the chip fits.
TEST_F(PendingAttachmentsBarTest, ANameIsCutInTheMiddleOnlyWhenItsChipCannotFit)
{
    const QString name = u"二〇二四年第三季度销售数据汇总与下一季度的预测分析报告（终稿）.pdf"_s;
    const PhotoAttachment doc = document(name, home.filePath(u"report.pdf"_s));
    PendingAttachmentsBar bar;
    bar.resize(760, 80);
    bar.show();
    bar.setAttachments({doc});
    // Runs the pending layout work, so that the geometry read below is the settled one.
    QCoreApplication::processEvents();
    AttachmentChip *chip = bar.chips().first();
    auto *label = chip->findChild<QLabel *>(u"attachmentName"_s);
    EXPECT_EQ(label->text(), name);
    EXPECT_LE(chip->geometry().right(), bar.viewport()->width());

    bar.resize(300, 80);
    EXPECT_TRUE(test::waitUntil([&] { return chip->width() <= bar.viewport()->width(); }))
            << chip->width();
    const QString shown = label->text();
    EXPECT_TRUE(shown.contains(u'…')) << shown.toStdString();
    // Both ends must survive, 二〇 in front and .pdf behind, which rules out a cut at either end.
    EXPECT_TRUE(shown.startsWith(name.first(2)) && shown.endsWith(u".pdf"_s))
            << shown.toStdString();
    EXPECT_EQ(label->accessibleName(), name);

    // Widening must bring the full text back, so the uncut name has to outlive the cut one.
    bar.resize(760, 80);
    EXPECT_TRUE(test::waitUntil([&] { return label->text() == name; }))
            << label->text().toStdString();
}

TEST_F(PendingAttachmentsBarTest, ChipsShowAThumbnailOrADocumentSymbolNameAndNote)
{
    const PhotoAttachment photo = picture(u"风景.jpg"_s);
    PhotoAttachment gone = picture(u"gone.jpg"_s);
    // This path now leads nowhere, while broken.jpg below exists but does not decode. Both must
    // still get a chip, with neither thumbnail nor symbol.
    QFile::remove(gone.path);
    PhotoAttachment broken{.path = home.filePath(u"broken.jpg"_s), .filename = u"broken.jpg"_s};
    test::writeAll(broken.path, "not a picture");
    // A document whose file happens to be a picture is still a document.
    const PhotoAttachment doc = document(u"<i>报告</i> & 附录.pdf"_s, photo.path);
    PendingAttachmentsBar bar;
    bar.resize(700, 80);
    bar.show();
    bar.setAttachments({photo, gone, broken, doc});

    struct Expected {
        bool thumbnail, symbol;
        QString note;
    };
    // One row per attachment, in the order passed to setAttachments: photo, gone, broken, doc.
    const Expected expected[] = {{true, false, u"仅用于这次提问"_s},
                                 {false, false, u"仅用于这次提问"_s},
                                 {false, false, u"仅用于这次提问"_s},
                                 {false, true, u"文件内容已读取"_s}};
    ASSERT_EQ(bar.chips().size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        AttachmentChip *chip = bar.chips()[i];
        EXPECT_EQ(chip->hasThumbnail(), expected[i].thumbnail);
        EXPECT_EQ(chip->hasDocumentSymbol(), expected[i].symbol);
        EXPECT_EQ(chip->findChild<QLabel *>(u"attachmentNote"_s)->text(), expected[i].note);
        auto *remove = chip->findChild<QWidget *>(u"removeAttachmentButton"_s);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(remove)->text(QAccessible::Name),
                  u"移除照片"_s);
    }
    auto *name = bar.chips()[3]->findChild<QLabel *>(u"attachmentName"_s);
    // The name contains <i> and &, which rich text would interpret; plain text shows them as
    // typed.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->accessibleName(), doc.filename);
    auto *thumbnail = bar.chips()[0]->findChild<QWidget *>(u"attachmentThumbnail"_s);
    // The box does not follow the picture's shape: a 400×300 photo at 48 wide would be 36 high,
    // not 38.
    EXPECT_EQ(thumbnail->size(), QSize(48, 38));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(thumbnail)->state().invisible);
    EXPECT_FALSE(bar.horizontalScrollBar()->isVisible());
}

TEST_F(PendingAttachmentsBarTest, ChipsAreKeptByIdAndRemovalReportsOnlyTheirOwnId)
{
    // Two attachments with the same name are told apart by id.
    const PhotoAttachment a = picture(u"same.jpg"_s);
    // Writes the same file again, so a and b share path and filename and differ in id alone.
    const PhotoAttachment b = picture(u"same.jpg"_s);
    const PhotoAttachment c = document(u"notes.md"_s, home.filePath(u"notes.md"_s));
    PendingAttachmentsBar bar;
    bar.show();
    bar.setAttachments({a, b, c});
    // QPointer turns null when its chip is destroyed, which makes the moment of deletion visible
    // below.
    QPointer<AttachmentChip> chipA = bar.chip(a.id), chipB = bar.chip(b.id), chipC = bar.chip(c.id);

    // The owner drops the attachment inside the click, as the composer does.
    QList<PhotoAttachment> list{a, b, c};
    QList<QUuid> removed;
    // The connection is direct, so setAttachments runs while the button is still handling its
    // release. Deleting the chip there would destroy the button in the middle of its own handler.
    QObject::connect(&bar, &PendingAttachmentsBar::removeRequested, &bar, [&](const QUuid &id) {
        removed.append(id);
        list.removeIf([&](const PhotoAttachment &x) { return x.id == id; });
        bar.setAttachments(list);
    });
    auto *button = chipB->findChild<QAbstractButton *>(u"removeAttachmentButton"_s);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(removed, QList<QUuid>{b.id});
    EXPECT_EQ(bar.chips(), (QList<AttachmentChip *>{chipA, chipC})) << "the gap closes in order";
    EXPECT_TRUE(chipB) << "never deleted inside its own click";
    EXPECT_TRUE(chipB->isHidden());
    // Delivers the deferred deletions explicitly, since an ordinary processEvents call may leave
    // them queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(chipB);

    // A new list reuses the chips it still holds.
    const PhotoAttachment d = picture(u"d.jpg"_s);
    // Chip c moves from second place to first and a from first to last, with a new chip between
    // them; the order comes from the list, the identity from the id.
    bar.setAttachments({c, d, a});
    EXPECT_EQ(bar.chip(a.id), chipA.data());
    EXPECT_EQ(bar.chip(c.id), chipC.data());
    EXPECT_EQ(names(bar), (QStringList{u"notes.md"_s, u"d.jpg"_s, u"same.jpg"_s}));
}

} // namespace
} // namespace nimbra
