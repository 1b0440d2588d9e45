// The texts a model is given besides the user's words, and the history each source gets.
#include "runtime/PromptBuilder.h"

#include "platform/Text.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace nimbra {
// GoogleTest finds this printer by the argument's namespace, so it has to live in nimbra and not
// in the unnamed namespace below. With it a history mismatch reads as "user: text" instead of a
// dump of raw bytes.
void PrintTo(const PromptBuilder::HistoryEntry &entry, std::ostream *out)
{
    *out << entry.role.toStdString() << ": " << entry.content.toStdString();
}
} // namespace nimbra

using namespace nimbra;

namespace {

using Entries = QList<PromptBuilder::HistoryEntry>;

// The wrapper ends in the label for the user's task, so the question is joined on directly with
// nothing between them.
const QString documentsSkill
        = u"当前启用 Skills：文档与表格。请按该专业能力工作，先核对输入和上下文，不要虚构执行结果。"
          u"\n\n用户任务："_s;
const QString webSkill
        = u"当前启用 Skills：网页研究。请按该专业能力工作，先核对输入和上下文，不要虚构执行结果。"
          u"\n\n用户任务："_s;
const QString voiceSuffix = u"\n请直接用用户的语言简短回答，控制在两句话内。"_s;
const QString sameLanguage = u"\n\nReply in the same language used by the user."_s;
// Incomplete on its own: a case adds the code and a full stop, as in "ja.".
const QString languageCode = u"\n\nReply in the language identified by BCP-47 code "_s;

WorkspaceMessage message(const QString &text,
                         WorkspaceMessage::Role role = WorkspaceMessage::Role::user)
{
    return WorkspaceMessage{.role = role, .text = text};
}

} // namespace

// Runs the same question "问" through both kinds of source. Documents and web text go in front for
// either kind, while the skill wrapper and the language sentence are added for the local one only.
// The question used for web search leaves out documents, web text and language, but keeps the
// skill wrapper and the voice suffix where the prompt has them.
TEST(PromptBuilder, EveryPromptForEverySource)
{
    struct Case {
        const char *name;
        bool local;
        // No value and an empty string are different inputs that have to give the same prompt; the
        // "empty documents" case covers the second.
        std::optional<QString> documents;
        std::optional<QString> webContext;
        QString language;
        AgentSkill skill;
        bool voiceCall;
        QString prompt;
        QString question; // what web search looks up
    };
    // "local, everything" shows the full order: document block, web text, question label, skill
    // wrapper, "问", then the sentence for "ja". "Auto" with a capital is not the keyword "auto",
    // so it is passed on as a language code.
    const Case cases[] = {
            {"local, bare",
             true,
             {},
             {},
             u"auto"_s,
             AgentSkill::automatic,
             false,
             u"问"_s + sameLanguage,
             u"问"_s},
            {"cloud, bare",
             false,
             {},
             {},
             u"auto"_s,
             AgentSkill::automatic,
             false,
             u"问"_s,
             u"问"_s},
            {"local, everything", true, u"文"_s, u"网"_s, u"ja"_s, AgentSkill::documents, false,
             u"以下是用户上传文件的内容：\n文\n\n网\n\n用户问题："_s + documentsSkill + u"问"_s
                     + languageCode + u"ja."_s,
             documentsSkill + u"问"_s},
            {"cloud, everything: no wrapper, no language", false, u"文"_s, u"网"_s, u"ja"_s,
             AgentSkill::documents, false,
             u"以下是用户上传文件的内容：\n文\n\n网\n\n用户问题：问"_s, u"问"_s},
            {"local, documents only, untrimmed",
             true,
             u" 文 "_s,
             {},
             u"Auto"_s,
             AgentSkill::automatic,
             false,
             u"以下是用户上传文件的内容：\n 文 \n\n用户问题：问"_s + languageCode + u"Auto."_s,
             u"问"_s},
            {"local, empty documents add nothing",
             true,
             QString(),
             {},
             u"auto"_s,
             AgentSkill::automatic,
             false,
             u"问"_s + sameLanguage,
             u"问"_s},
            {"cloud, web only",
             false,
             {},
             u"网"_s,
             u"system"_s,
             AgentSkill::webResearch,
             false,
             u"网\n\n用户问题：问"_s,
             u"问"_s},
            {"local, voice call in the skill's wrapper",
             true,
             {},
             {},
             u"system"_s,
             AgentSkill::webResearch,
             true,
             webSkill + u"问"_s + voiceSuffix + languageCode + u"zh-CN."_s,
             webSkill + u"问"_s + voiceSuffix},
            {"cloud, voice call",
             false,
             {},
             {},
             u"system"_s,
             AgentSkill::webResearch,
             true,
             u"问"_s + voiceSuffix,
             u"问"_s + voiceSuffix},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The preferred languages are the same for all cases, which is why "system" comes out as
        // "zh-CN" in the local voice case.
        const PromptBuilder builder(c.local, c.skill, c.language, {u"zh-CN"_s, u"en"_s});
        // The voice suffix is already part of the message when the builder gets it, so it shows up
        // in prompt and question alike. Web search counts as switched on exactly when the case has
        // a web text.
        const ModelTurn turn{.message = PromptBuilder::message(u"问"_s, c.voiceCall),
                             .webSearchEnabled = c.webContext.has_value(),
                             .documentContext = c.documents};
        EXPECT_EQ(builder.prompt(turn, c.webContext), c.prompt);
        EXPECT_EQ(builder.question(turn), c.question);
    }
}

TEST(PromptBuilder, WebContextGoesWithAnAssistantTurnWithoutAPictureOnly)
{
    // A cloud builder adds no language sentence, so a prompt that leaves out the web text is just
    // "问".
    const PromptBuilder cloud(false);
    const ModelTurn asked{.message = u"问"_s, .webSearchEnabled = true};
    EXPECT_TRUE(PromptBuilder::wantsWebContext(asked));
    ModelTurn picture = asked;
    picture.imageURL = QUrl(u"file:///p.jpg"_s);
    ModelTurn reasoning = asked;
    reasoning.mode = AnswerMode::reasoning;
    ModelTurn searchOff = asked;
    searchOff.webSearchEnabled = false;
    // Each variant differs from the accepted turn in one point. The web text is handed to prompt()
    // all the same and has to be missing from the result: the builder applies the rule itself and
    // does not rely on its caller to hold the text back.
    for (const ModelTurn &turn : {picture, reasoning, searchOff}) {
        EXPECT_FALSE(PromptBuilder::wantsWebContext(turn));
        EXPECT_EQ(cloud.prompt(turn, u"网"_s), u"问"_s);
    }
}

TEST(PromptBuilder, HistoryTextsAndWrappers)
{
    EXPECT_EQ(PromptBuilder::withDocument(u"会议记录"_s, u"总结"_s),
              u"以下是用户上传文件的内容：\n会议记录\n\n用户问题：总结"_s);
    EXPECT_EQ(PromptBuilder::memoryNote(u"我喜欢简短"_s),
              u"以下是我希望你长期记住的信息：\n我喜欢简短"_s);
    EXPECT_EQ(PromptBuilder::message(u"问"_s, false), u"问"_s);
    // A document is its file name line followed by its text, and two documents are parted by one
    // blank line.
    EXPECT_EQ(PromptBuilder::joinDocuments({PromptBuilder::attachedDocument(u"a.csv"_s, u"1,2"_s),
                                            PromptBuilder::attachedDocument(u"b.md"_s, u"# b"_s)}),
              u"文件：a.csv\n1,2\n\n文件：b.md\n# b"_s);
    EXPECT_EQ(PromptBuilder::connectionTestPrompt(), u"只回复：连接成功"_s);
    EXPECT_EQ(PromptBuilder::skillPrompt(AgentSkill::automatic, QString()), QString());
    // The automatic skill hands the text back unchanged, surrounding blanks included; any trimming
    // would show here.
    EXPECT_EQ(PromptBuilder::skillPrompt(AgentSkill::automatic, u" x "_s), u" x "_s);
    // A skill with no text still gives its complete wrapper, not an empty string.
    EXPECT_EQ(PromptBuilder::skillPrompt(AgentSkill::documents, QString()), documentsSkill);
}

TEST(PromptBuilder, ReplyLanguageSentence)
{
    const QString prefix = u"Reply in the language identified by BCP-47 code "_s;
    struct Case {
        QString code;
        QStringList preferred;
        QString sentence;
    };
    // "auto" asks for the user's own language. "system" takes the first preferred language, or
    // "en" when the list is empty. Anything else is put into the sentence unchecked, so an empty
    // code leaves only the full stop after the prefix.
    const Case cases[] = {
            {u"auto"_s, {}, u"Reply in the same language used by the user."_s},
            {u"ja"_s, {}, prefix + u"ja."_s},
            {u"system"_s, {}, prefix + u"en."_s},
            {u"system"_s, {u"zh-CN"_s, u"en"_s}, prefix + u"zh-CN."_s},
            {u"Auto"_s, {}, prefix + u"Auto."_s},
            {QString(), {}, prefix + u'.'},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PromptBuilder::languageInstruction(c.code, c.preferred), c.sentence);
}

// Both kinds of source look at the newest twelve messages and drop blank ones, but they cut a long
// text at opposite ends, and only the cloud history leaves out the old self-introduction.
TEST(PromptBuilder, EachSourceGetsItsOwnBoundedHistory)
{
    using Role = WorkspaceMessage::Role;
    // One scalar over the limit, with different first and last characters, so the result tells
    // which end was cut.
    const QString longText = u"头"_s + QString(3999, u'a') + u"尾"_s; // 4001 scalars
    // The thirteenth newest, then twelve: eight short ones, a blank one, an old
    // self-introduction, a long one and the last reply.
    QList<WorkspaceMessage> history{message(u"最旧"_s)};
    Entries shortOnes;
    for (int i = 0; i < 8; ++i) {
        // Even numbers are the user's and odd ones the assistant's, so the roles alternate from
        // the start.
        const Role role = i % 2 ? Role::assistant : Role::user;
        history.append(message(u"第"_s + QString::number(i) + u"条"_s, role));
        shortOnes.append({toRaw(role), history.last().text});
    }
    // Thirteen messages in all. The blank one uses up a place among the twelve: if blanks were
    // dropped before counting, "最旧" would move into the window and both expectations would fail.
    history += {message(u" \t"_s, Role::assistant),
                message(u"我是 Nimbra，你的助手"_s, Role::assistant),
                message(u"  "_s + longText + u"\n"_s), message(u"好"_s, Role::assistant)};

    // Trimmed first, then cut to its last 4000 characters: 4001 less the leading "头" leaves 3999
    // letters and "尾". Cutting first would spend one place on the closing line feed and leave only
    // 3998 letters.
    const Entries local = shortOnes
            + Entries{{u"assistant"_s, u"我是 Nimbra，你的助手"_s},
                      {u"user"_s, QString(3999, u'a') + u"尾"_s},
                      {u"assistant"_s, u"好"_s}};
    const Entries cloud = shortOnes
            // Cut before it is trimmed: the two leading blanks take two of the 4000.
            + Entries{{u"user"_s, u"头"_s + QString(3997, u'a')}, {u"assistant"_s, u"好"_s}};
    EXPECT_EQ(PromptBuilder(true).history(history), local);
    EXPECT_EQ(PromptBuilder(false).history(history), cloud);
    // The lengths and message counts above are worked out from these two limits, so a changed
    // limit is reported here by name as well.
    EXPECT_EQ(PromptBuilder::historyMessages, 12);
    EXPECT_EQ(PromptBuilder::historyMessageCharacters, 4000);
}
