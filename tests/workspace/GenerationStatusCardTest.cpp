// The generation status card: its title and symbol, its expanded and collapsed faces, and the
// title an image request gives it through the real chat controller and the stand-in's image
// script (whose progress lines never name the image service).
#include "TimelineHarness.h"

#include "messages/ui/RichAssistantMessage.h"

#include <gtest/gtest.h>

using namespace nimbra;
using namespace nimbra::test;
using namespace Qt::StringLiterals;

namespace {
const QString picturing = u"Nimbra 正在生成图片"_s;
const QString thinking = u"Nimbra 正在这台电脑上思考"_s;
} // namespace

TEST(GenerationStatusCard, TitleFollowsTheRequestsKindAndSymbolTheLiveText)
{
    struct Case {
        QString text;
        bool imageRequest;
        QString title;
        QString symbol;
    };
    const Case cases[] = {
            {u"正在启动本地生图服务…"_s, true, picturing, u"paintbrush.pointed"_s},
            {u"模型已就绪 · 正在生成图片"_s, true, picturing, u"brain.head.profile"_s},
            {u"step 2/3"_s, true, picturing, u"brain.head.profile"_s},
            {{}, true, picturing, u"brain.head.profile"_s},
            // A thinking text that speaks of a model is still thinking.
            {u"先想想用哪个模型回答更合适。"_s, false, thinking, u"brain.head.profile"_s},
            {u"用户想了解生图工具"_s, false, picturing, u"paintbrush.pointed"_s},
            {{}, false, thinking, u"brain.head.profile"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString() + (c.imageRequest ? " (image)" : ""));
        EXPECT_EQ(GenerationStatusCard::titleFor(c.text, c.imageRequest), c.title);
        EXPECT_EQ(GenerationStatusCard::symbolFor(c.text), c.symbol);
    }
}

TEST(GenerationStatusCard, ShowsTheLiveTextOnlyExpandedAndNotEmpty)
{
    QWidget host;
    host.resize(600, 800);
    host.show();
    GenerationStatusCard card(&host);
    card.show();
    EXPECT_EQ(accessibleName(&card), u"Nimbra 正在思考，内容实时更新"_s);

    struct Step {
        QString text;
        bool expanded;
        bool shown;
        QString chevron;
    };
    const Step steps[] = {
            {{}, true, false, u"chevron.up"_s},
            {u"先理解问题，**再**回答。"_s, true, true, u"chevron.up"_s},
            {u"先理解问题，**再**回答。"_s, false, false, u"chevron.down"_s},
            {u"先理解问题，**再**回答。更多"_s, true, true, u"chevron.up"_s},
    };
    const int header = card.settle(500);
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text.toStdString() + (s.expanded ? " expanded" : " collapsed"));
        card.setLiveText(s.text);
        card.setExpanded(s.expanded);
        const int height = card.settle(500);
        EXPECT_EQ(card.showsLiveText(), s.shown);
        EXPECT_EQ(card.liveTextView()->isVisibleTo(&card), s.shown);
        EXPECT_EQ(card.chevronSymbol(), s.chevron);
        if (s.shown) {
            EXPECT_EQ(card.liveTextView()->text(), s.text);
            EXPECT_EQ(card.liveTextView()->geometry().top(), 11 + (header - 22) + 8);
            EXPECT_EQ(height, header + 8 + card.liveTextView()->height());
        } else {
            EXPECT_EQ(height, header);
        }
    }

    // Only the header toggles, however wide; the live text below does not.
    int clicks = 0;
    QObject::connect(&card, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(card.width() / 2, 11 + 4));
    EXPECT_EQ(clicks, 1);
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(card.width() / 2, card.height() - 3));
    EXPECT_EQ(clicks, 1);
}

TEST(GenerationStatusCard, AnImageRequestIsTitledAsOneWhateverItsProgressSays)
{
    TimelineHarness h;
    h.chat.placeImageModel();
    h.add({userMessage(u"你好"_s)});
    MessageTimeline &timeline = h.show();
    GenerationStatusCard *card = timeline.statusCard();

    h.slowAnswers();
    h.controller().composer().setMode(AnswerMode::image);
    h.generation().send(u"海边的日落"_s);
    ASSERT_TRUE(h.generation().isGenerating());
    EXPECT_TRUE(h.generation().isGeneratingImage());
    ASSERT_TRUE(card->isVisible());
    // Before any progress text arrives, the request's kind alone names it.
    EXPECT_EQ(card->title(), picturing);

    // The service's own lines come next (a service already running skips its starting line
    // within the card's first frame); the title stays whatever they say.
    EXPECT_EQ(h.generation().streamingThinkingText(), u"正在启动本地生图服务…"_s);
    ASSERT_TRUE(waitUntil([&] { return !card->liveText().isEmpty(); }));
    EXPECT_EQ(card->title(), picturing);
    ASSERT_TRUE(waitUntil([&] { return !card->liveText().contains(u"生图"_s); }, 60000));
    EXPECT_EQ(card->title(), picturing) << card->liveText().toStdString();
    EXPECT_EQ(card->symbol(), u"brain.head.profile"_s);

    h.generation().cancelGeneration();
    EXPECT_FALSE(h.generation().isGeneratingImage());
    EXPECT_FALSE(card->isVisible());

    // A text request is thinking, from its start.
    h.controller().composer().setMode(AnswerMode::assistant);
    h.generation().send(u"讲个故事"_s);
    ASSERT_TRUE(card->isVisible());
    EXPECT_FALSE(h.generation().isGeneratingImage());
    EXPECT_EQ(card->title(), thinking);
    h.generation().cancelGeneration();
}

// "这台电脑" is said only while the local model answers: with a cloud provider the card only
// thinks. A picture is made here whatever the provider.
TEST(GenerationStatusCard, SaysThisComputerOnlyWhileTheLocalModelAnswers)
{
    TimelineHarness h;
    h.add({userMessage(u"你好"_s)});
    MessageTimeline &timeline = h.show();
    GenerationStatusCard *card = timeline.statusCard();
    h.slowAnswers();
    h.generation().send(u"讲个故事"_s);
    ASSERT_TRUE(card->isVisible());
    struct Case {
        CloudAIProvider provider;
        QString title;
    };
    const Case cases[] = {
            {CloudAIProvider::kimi, u"Nimbra 正在思考"_s},
            {CloudAIProvider::deepSeek, u"Nimbra 正在思考"_s},
            {CloudAIProvider::openAI, u"Nimbra 正在思考"_s},
            {CloudAIProvider::local, thinking},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(cloudAIProvider::displayName(c.provider).toStdString());
        h.controller().cloudSettings().selectCloudProvider(c.provider);
        EXPECT_EQ(card->title(), c.title);
    }
    h.controller().cloudSettings().selectCloudProvider(CloudAIProvider::kimi);
    EXPECT_EQ(GenerationStatusCard::titleFor(u"正在启动本地生图服务…"_s, true, false), picturing);
    h.generation().cancelGeneration();
}

// The card of a new request never shows the last request's live text, not even for a frame.
TEST(GenerationStatusCard, ANewRequestsCardOpensWithoutTheLastRequestsText)
{
    TimelineHarness h;
    h.add({userMessage(u"你好"_s)});
    MessageTimeline &timeline = h.show();
    GenerationStatusCard *card = timeline.statusCard();
    h.controller().composer().setIsDeepThinkingEnabled(true);
    qputenv("NIMBRA_STANDIN_DELAY", "0");
    h.generation().send(u"想一想"_s);
    ASSERT_TRUE(waitUntil([&] { return !h.generation().isGenerating(); }, 60000));
    ASSERT_FALSE(h.generation().streamingThinkingText().isEmpty());
    // Collapsed by the reader; a text request opens it again.
    h.generation().setIsStreamingThinkingExpanded(false);

    // What the card holds whenever the generation's state changes while it is on screen.
    QStringList shown;
    const auto look = [&] {
        if (card->isVisible())
            shown.append(card->liveText());
    };
    QObject::connect(&h.generation(), &Generation::isGeneratingChanged, card, look);
    QObject::connect(&h.generation(), &Generation::generationConversationIDChanged, card, look);
    h.slowAnswers();
    h.generation().send(u"再想一想"_s);
    ASSERT_TRUE(card->isVisible());
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown, QStringList(shown.size(), QString()));
    EXPECT_TRUE(card->isExpanded());
    h.generation().cancelGeneration();
}
