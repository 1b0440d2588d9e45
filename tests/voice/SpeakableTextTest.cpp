/*
 * Pins down what speechText makes of a reply before it is spoken. Thinking sections are set apart
 * first, closed code fences become a spoken notice, the remaining markup goes, and white space
 * collapses to one space with none at the ends. The result is then cut at 3000 characters.
 * speechText is static, so the rows share no state and their order does not matter.
 */
#include "voice/LocalSpeechController.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(SpeakableText, AnswersWithoutThinkingCodeOrMarkup)
{
    struct Case {
        const char *name;
        QString reply;
        QString expected;
    };
    // A closed fence is replaced by this text with a space on either side, so neighbouring words
    // do not run into it: "看：" and "好了" stay apart from the notice.
    const QString notice = QStringLiteral("代码内容已省略。");
    // Thinking is read only when nothing else is left. Beside an answer the section goes and
    // leaves a space, as in "甲 丙"; alone, the first section's text is read, and a fence in it
    // loses its backticks but keeps its code. In an unclosed tag only the ">" counts as markup, so
    // "<nimbra-thinking" is spoken.
    const Case cases[] = {
            {"empty", QString(), QString()},
            {"only whitespace and markup", QStringLiteral("  # * _ ` > [ ] ( ) \n\t"), QString()},
            {"bold, italics, heading, quote", QStringLiteral("## 标题\n**粗体** 和 _斜体_\n> 引用"),
             QStringLiteral("标题 粗体 和 斜体 引用")},
            {"only a code block", QStringLiteral("```swift\nprint(1)\n```"), notice},
            {"code between words", QStringLiteral("看：```py\nx = 1\n```好了"),
             QStringLiteral("看： ") + notice + QStringLiteral(" 好了")},
            {"a fence without partner stays", QStringLiteral("a ``` b"), QStringLiteral("a b")},
            {"a link", QStringLiteral("见[文档](https://example.com/a)"),
             QStringLiteral("见 文档 https://example.com/a")},
            {"punctuation and lists stay", QStringLiteral("1. a-b + c | d/e < f\n- g"),
             QStringLiteral("1. a-b + c | d/e < f - g")},
            {"inline code keeps its content", QStringLiteral("运行 `ls -l` 即可"),
             QStringLiteral("运行 ls -l 即可")},
            {"thinking then answer",
             QStringLiteral("<nimbra-thinking>想一想</nimbra-thinking>\n答案是 42。"),
             QStringLiteral("答案是 42。")},
            {"only thinking", QStringLiteral("<nimbra-thinking>\n**先** 想\n</nimbra-thinking>"),
             QStringLiteral("先 想")},
            {"only the first of several thinking sections",
             QStringLiteral("<nimbra-thinking>一</nimbra-thinking><nimbra-thinking>二"
                            "</nimbra-thinking>"),
             QStringLiteral("一")},
            {"code inside the thinking that is read is read out",
             QStringLiteral("<nimbra-thinking>用 ```x = 1``` 吧</nimbra-thinking>"),
             QStringLiteral("用 x = 1 吧")},
            {"an open thinking tag without its end is read",
             QStringLiteral("<nimbra-thinking>还在想"), QStringLiteral("<nimbra-thinking 还在想")},
            {"a tag inside a line", QStringLiteral("甲<nimbra-thinking>乙</nimbra-thinking>丙"),
             QStringLiteral("甲 丙")},
            {"a second opening tag inside a section belongs to it",
             QStringLiteral("<nimbra-thinking>a<nimbra-thinking>b</nimbra-thinking>c"),
             QStringLiteral("c")},
            {"every whitespace becomes one space",
             QStringLiteral("一\r\n\r\n二\u3000\u3000三\u00A0四\u2028五\t\t六"),
             QStringLiteral("一 二 三 四 五 六")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalSpeechController::speechText(c.reply), c.expected);
    }
}

TEST(SpeakableText, CapsAtThreeThousandUserPerceivedCharacters)
{
    struct Case {
        const char *name;
        QString reply;
        QString expected;
    };
    // In UTF-16 this is 8 units, three surrogate pairs and two joiners. A cap counted in QString
    // units would stop after 375 families (3000 / 8) instead of 3000.
    const QString family = QStringLiteral("👨‍👩‍👧"); // one character of five scalars
    // In the last row the space is character 3000 and stays at the end, so the ends are trimmed
    // before the cut and not again after it.
    const Case cases[] = {
            {"3001 Chinese characters", QString(3001, u'中'), QString(3000, u'中')},
            {"3000 stay whole", QString(3000, u'中'), QString(3000, u'中')},
            {"emoji count once", family.repeated(3001), family.repeated(3000)},
            {"a cut after a space keeps it", QString(2999, u'a') + QStringLiteral(" bcd"),
             QString(2999, u'a') + u' '},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalSpeechController::speechText(c.reply), c.expected);
    }
}
