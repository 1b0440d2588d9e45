/*
 * Feeds markdown-like replies to a RichAssistantMessage and inspects the widgets it builds: one
 * view per thinking, text or code block, in layout order. Tests find a view by its index and its
 * inner parts by object name, then read documents, labels and accessible state. Opened links go to
 * a list in the fixture. The streaming test compares widget pointers across setText calls to show
 * that blocks are kept, and compares formatted runs with a message built in one go.
 */
#include "messages/ui/RichAssistantMessage.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <memory>

using namespace nimbra;

namespace {

class RichAssistantMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_message = std::make_unique<RichAssistantMessage>();
        m_message->resize(520, 400);
        // Replaces the opener with one that records the URL, so the tests can compare exactly what
        // would have been opened.
        m_message->setLinkOpener([this](const QUrl &url) { m_opened << url; });
        m_message->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_message.get()));
    }

    QList<QWidget *> views() const
    {
        // The layout order is the block order on screen. The list is read afresh on every call
        // because setText may replace views, so an index from before an update may mean another
        // block after it.
        QList<QWidget *> result;
        for (int i = 0; i < m_message->layout()->count(); ++i)
            result << m_message->layout()->itemAt(i)->widget();
        return result;
    }
    QStringList kinds() const
    {
        QStringList names;
        for (QWidget *view : views())
            names << view->objectName();
        return names;
    }
    template<typename T>
    T *part(int view, const char *name) const
    {
        // The index must be in range, so tests check the number of views or know it from their
        // text. The result is null when no child has that name and type.
        return views().at(view)->findChild<T *>(QString::fromLatin1(name));
    }
    static QTextDocument *document(QWidget *view)
    {
        // The cast is unchecked and holds only for text blocks, whose view is itself the browser.
        // Thinking and code blocks keep their browser as a named child and are reached through
        // part().
        return static_cast<QTextBrowser *>(view)->document();
    }
    // Every run of the document with its anchor and weight, to compare renderings.
    static QStringList runs(const QTextDocument *document)
    {
        QStringList out;
        // A fragment is a stretch of text with one format, so bold words and links come out as
        // entries of their own. The mark after each block keeps paragraph breaks in the
        // comparison, so two documents with the same words but different breaks do not match.
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                // Bold text without a link gives an entry such as "粗|700|", with the last field
                // empty.
                out << it.fragment().text() + u'|' + QString::number(format.fontWeight()) + u'|'
                                + format.anchorHref();
            }
            out << QStringLiteral("¶");
        }
        return out;
    }

    std::unique_ptr<RichAssistantMessage> m_message;
    QList<QUrl> m_opened;
};

} // namespace

TEST_F(RichAssistantMessageTest, BlocksStackInOrderWithTheirOwnViews)
{
    m_message->setText(QStringLiteral("\n \n"));
    EXPECT_TRUE(views().isEmpty()) << "blank text shows nothing";

    // One reply with four blocks: thinking, text, a fence with a language and a fence without one.
    // The bold marks appear in both the thinking and the text, to show that only the text block
    // renders them.
    m_message->setText(QStringLiteral("<nimbra-thinking>\n先想 **不渲染**\n</nimbra-thinking>\n"
                                      "# 标题 **粗**  两个空格\n<b>不是标签</b>\n"
                                      "```json\n{\"a\": 1}\n```\n```\nplain\n```"));
    EXPECT_EQ(kinds(),
              (QStringList{QStringLiteral("thinkingBlock"), QStringLiteral("textBlock"),
                           QStringLiteral("codeBlock"), QStringLiteral("codeBlock")}));
    EXPECT_EQ(m_message->layout()->spacing(), 10);

    EXPECT_EQ(part<QTextBrowser>(0, "thinkingText")->toPlainText(), u"先想 **不渲染**")
            << "thinking is verbatim";
    QTextDocument *text = document(views().at(1));
    EXPECT_EQ(text->toPlainText(), u"# 标题 粗  两个空格\n<b>不是标签</b>")
            << "block syntax and spaces stay, markup is never read as HTML";
    EXPECT_TRUE(runs(text).contains(QStringLiteral("粗|%1|").arg(QFont::Bold)));

    // The language tag is shown in capitals, and a fence without a tag gets a general label. Plain
    // text format keeps a tag from being read as markup.
    EXPECT_EQ(part<QLabel>(2, "codeLanguage")->text(), u"JSON");
    EXPECT_EQ(part<QLabel>(2, "codeLanguage")->textFormat(), Qt::PlainText);
    EXPECT_EQ(part<QLabel>(3, "codeLanguage")->text(), u"代码");
    EXPECT_EQ(part<QTextBrowser>(2, "codeBody")->toPlainText(), u"{\"a\": 1}");
    EXPECT_EQ(part<QTextBrowser>(2, "codeBody")->lineWrapMode(), QTextEdit::NoWrap);

    for (const char *body : {"thinkingText", "codeBody"}) {
        const int index = body[0] == 't' ? 0 : 2;
        EXPECT_TRUE(part<QTextBrowser>(index, body)->textInteractionFlags()
                    & Qt::TextSelectableByMouse)
                << body;
    }
    EXPECT_TRUE(static_cast<QTextBrowser *>(views().at(1))->textInteractionFlags()
                & Qt::TextSelectableByMouse);
    EXPECT_FALSE(part<QLabel>(2, "codeLanguage")->textInteractionFlags()
                 & Qt::TextSelectableByMouse)
            << "headers are not selectable";
}

TEST_F(RichAssistantMessageTest, CopyButtonPutsExactlyTheCodeOnTheClipboard)
{
    m_message->setText(QStringLiteral("看\n```python\n  def f():\n      return 1\n```"));
    // Known other content comes first, so a click that does nothing cannot pass on text left from
    // earlier.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    auto *copy = part<QAbstractButton>(1, "copyCodeButton");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->accessibleName(), u"复制代码");
    QTest::mouseClick(copy, Qt::LeftButton);
    // The indentation of the first line stays, and the line break before the closing fence is not
    // part of the code.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"  def f():\n      return 1");
}

TEST_F(RichAssistantMessageTest, ThinkingHeaderTogglesAndANewTextExpandsAgain)
{
    const QString reply = QStringLiteral("<nimbra-thinking>\n推理\n</nimbra-thinking>\n答");
    m_message->setText(reply);
    // These pointers, and the accessible interface below, are used again after both later setText
    // calls. That works because the thinking itself does not change there: only the answer grows,
    // from "答" to "答案", and its block is kept.
    auto *header = part<QAbstractButton>(0, "thinkingHeader");
    auto *body = part<QTextBrowser>(0, "thinkingText");
    ASSERT_TRUE(header && body);
    EXPECT_EQ(views().at(0)->accessibleName(), u"Nimbra 思考过程");
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(header);
    ASSERT_NE(accessible, nullptr);

    struct State {
        bool visible;
        const char *chevron;
        const char16_t *value;
    };
    // The panel shows its state in four places: the body's visibility, the chevron, the value read
    // by assistive tools and their expanded flag. They must change together, so each step checks
    // all four.
    const auto expect = [&](const State &state, const char *when) {
        EXPECT_EQ(body->isVisible(), state.visible) << when;
        EXPECT_EQ(header->property("chevronSymbol").toString(), QLatin1String(state.chevron))
                << when;
        EXPECT_EQ(accessible->text(QAccessible::Value), QStringView(state.value)) << when;
        EXPECT_EQ(accessible->state().expanded, state.visible) << when;
    };
    const State expanded{true, "chevron.up", u"已展开"};
    const State collapsed{false, "chevron.down", u"已折叠"};
    expect(expanded, "at first");

    // Anywhere on the row, the space between label and chevron too.
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() * 2 / 3, 4));
    expect(collapsed, "after one click");
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(2, 4));
    expect(expanded, "after a second click");

    // The click closes the panel first, as only a closed panel can show whether setText opens it
    // again.
    QTest::mouseClick(header, Qt::LeftButton);
    m_message->setText(reply);
    expect(collapsed, "the same text again builds nothing anew");
    m_message->setText(reply + QStringLiteral("案"));
    expect(expanded, "a grown text opens the panel again");
}

TEST_F(RichAssistantMessageTest, LinksOpenOnlyForWebAndMail)
{
    m_message->setText(QStringLiteral(
            "[网页](https://example.com/a) [唤起](nimbra://wechat-analyze) "
            "[文件](file:///usr/share/applications/evil.desktop) [邮件](mailto:me@example.com)"));
    QTextDocument *text = document(views().at(0));
    QStringList anchors;
    for (const QString &run : runs(text)) {
        // Takes everything from the third field on, so an address that itself contains the
        // separator stays whole. A link may span several runs, hence the check for duplicates.
        const QString href = run.section(u'|', 2);
        if (!href.isEmpty() && !anchors.contains(href))
            anchors << href;
    }
    EXPECT_EQ(anchors,
              (QStringList{QStringLiteral("https://example.com/a"),
                           QStringLiteral("mailto:me@example.com")}))
            << "other destinations are plain text, not links";
    EXPECT_EQ(text->toPlainText(), u"网页 唤起 文件 邮件");

    auto *browser = static_cast<QTextBrowser *>(views().at(0));
    // Sends the signal directly, as if such a link had been rendered, so the click handler must
    // filter on its own and not rely on the rendering. QUrl lower-cases the scheme, so the last
    // address is the same case as the second.
    for (const char *url : {"https://example.com/a", "nimbra://wechat-analyze",
                            "file:///usr/share/applications/evil.desktop", "mailto:me@example.com",
                            "NIMBRA://WECHAT-ANALYZE"}) {
        emit browser->anchorClicked(QUrl(QString::fromLatin1(url)));
    }
    EXPECT_EQ(m_opened,
              (QList<QUrl>{QUrl(QStringLiteral("https://example.com/a")),
                           QUrl(QStringLiteral("mailto:me@example.com"))}));
}

TEST_F(RichAssistantMessageTest, StreamedUpdatesKeepUnchangedBlocksAndRenderLikeAFreshView)
{
    QString reply = QStringLiteral("<nimbra-thinking>\n先想一想。\n</nimbra-thinking>\n");
    // Thirty paragraphs with bold, code, a link and emphasis, and one code block after the
    // paragraph numbered 12. The fence splits the text in two, which gives four blocks in the end.
    for (int i = 0; i < 30; ++i) {
        reply += QStringLiteral(
                         "第 %1 段：**重点 %1** 与 `代码 %1` 和 [链接](https://example.com/%1)，"
                         "还有 *强调* 文字。\n\n")
                         .arg(i);
        if (i == 12)
            reply += QStringLiteral("```cpp\nint main() {\n    return %1;\n}\n```\n").arg(i);
    }
    // The opening tag, the thought and their line breaks take 24 units and the closing tag 18
    // more, so the first 40 end two units short of it. The thinking view must therefore appear
    // before its block is complete and stay the same widget once it is.
    m_message->setText(reply.left(40));
    QWidget *thinking = views().at(0);
    QWidget *firstText = nullptr;
    // Steps of 23 units stop at arbitrary places, often inside a link or a bold marker, as a
    // stream would. The first text view is noted as soon as it exists, and must survive while its
    // own text is still growing.
    for (qsizetype end = 40; end < reply.size(); end += 23) {
        m_message->setText(reply.left(end));
        if (views().size() > 1 && !firstText)
            firstText = views().at(1);
    }
    // The loop ends before the full length, so the complete reply is set separately.
    m_message->setText(reply);
    EXPECT_EQ(views().at(0), thinking) << "the thinking block was never rebuilt";
    EXPECT_EQ(views().at(1), firstText) << "nor the first text block";

    // Built from the whole reply at once. Equal runs show that half-finished markers seen while
    // streaming leave no trace in the final text.
    RichAssistantMessage fresh(reply);
    ASSERT_EQ(kinds(),
              (QStringList{QStringLiteral("thinkingBlock"), QStringLiteral("textBlock"),
                           QStringLiteral("codeBlock"), QStringLiteral("textBlock")}));
    for (int i : {1, 3}) {
        EXPECT_EQ(runs(document(views().at(i))),
                  runs(document(fresh.layout()->itemAt(i)->widget())))
                << "text block " << i;
    }
    EXPECT_EQ(part<QTextBrowser>(2, "codeBody")->toPlainText(),
              QStringLiteral("int main() {\n    return 12;\n}"));
}
