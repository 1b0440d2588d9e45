/*
 * Checks how the raw bytes of a model's output become the text that is shown. The first test
 * follows the search for a JSON object with a usable reply, which tries the whole output and then
 * its lines. The second looks at decode, which turns one object into a payload of reply, verified
 * and engine. The third covers the label that displayText puts before a reasoning answer,
 * depending on those last two members. The cases share no state, so their order does not matter.
 */
#include "runtime/ModelReplyFormatter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbra {
namespace {

QByteArray bytes(const char *utf8)
{
    // The length is taken up to the first zero byte, so an output containing one cannot be built
    // with this helper.
    return QByteArray(utf8);
}

TEST(ModelReplyFormatter, FindsTheReplyObjectInTheOutput)
{
    struct Case {
        const char *name;
        QByteArray output;
        std::optional<QString> expected;
    };
    // No expected value means that no reply was found. In the "bare line feed" case the text
    // splits once, after "a"; the rest holds two objects joined by CR LF, is not valid JSON, and
    // so "a" remains. A stray 0xff byte rules out the line search altogether, even for a sound
    // line before it.
    const std::vector<Case> cases = {
            {"single object", bytes(R"({"reply":"hi"})"), u"hi"_qs},
            {"pretty-printed object is read whole, before its own lines",
             bytes("{\"reply\": \"whole\",\n \"events\": [\n{\"reply\": \"line\"}\n]}\n"),
             u"whole"_qs},
            {"later line wins",
             bytes("{\"event\":\"delta\",\"reply\":\"first\"}\n"
                   "{\"event\":\"complete\",\"reply\":\"second\"}\n"),
             u"second"_qs},
            {"empty reply is passed over", bytes("{\"reply\":\"kept\"}\n{\"reply\":\"\"}\n\n"),
             u"kept"_qs},
            {"non-string reply is passed over",
             bytes("{\"reply\":\"kept\"}\n{\"reply\":42}\n{\"event\":\"done\"}"), u"kept"_qs},
            {"array whose line is an object", bytes("[\n{\"reply\":\"inside\"}\n]"), u"inside"_qs},
            {"one-line array", bytes(R"([{"reply":"inside"}])"), std::nullopt},
            {"not JSON", bytes("Traceback (most recent call last):\n  boom"), std::nullopt},
            {"empty output", QByteArray(), std::nullopt},
            // A CR LF pair is one character and never ends a line.
            {"CR LF does not split", bytes("{\"reply\":\"a\"}\r\n{\"reply\":\"b\"}\r\n"),
             std::nullopt},
            {"only a bare line feed splits",
             bytes("{\"reply\":\"a\"}\n{\"reply\":\"b\"}\r\n{\"reply\":\"c\"}"), u"a"_qs},
            {"invalid UTF-8 is tried only whole", bytes("{\"reply\":\"a\"}\n\xff\n"), std::nullopt},
            {"valid UTF-8 line", bytes("{\"reply\":\"你好\"}\nnoise"), u"你好"_qs},
            {"reply is never trimmed", bytes(R"({"reply":"  two\nlines \n"})"),
             u"  two\nlines \n"_qs},
    };
    // Reasoning is off here, so no label can get in front of the reply and hide what was found.
    for (const auto &c : cases)
        EXPECT_EQ(ModelReplyFormatter::displayText(c.output, false), c.expected) << c.name;
}

// A member of the wrong type counts as absent and does not spoil the rest: the reply is still
// decoded, and unknown members such as "extra" are passed over.
TEST(ModelReplyFormatter, DecodesOnlyTypedOptionalMembers)
{
    EXPECT_EQ(ModelReplyFormatter::decode(
                      bytes(R"({"reply":"r","verified":true,"engine":"e","extra":[1]})")),
              (ModelReplyPayload{u"r"_qs, true, u"e"_qs}));
    EXPECT_EQ(ModelReplyFormatter::decode(bytes(R"({"reply":"r","verified":"true","engine":5})")),
              (ModelReplyPayload{u"r"_qs, std::nullopt, std::nullopt}));
    // The number 1 is not taken for true. An empty engine name is a string all the same, so it is
    // kept as an empty value and not turned into a missing one.
    EXPECT_EQ(ModelReplyFormatter::decode(bytes(R"({"reply":"r","verified":1,"engine":""})")),
              (ModelReplyPayload{u"r"_qs, std::nullopt, u""_qs}));
    // A member given twice counts with its last value.
    EXPECT_EQ(ModelReplyFormatter::decode(
                      bytes(R"({"reply":"a","verified":true,"reply":"r","verified":"x"})")),
              (ModelReplyPayload{u"r"_qs, std::nullopt, std::nullopt}));
}

// The label appears when the answer comes from reasoning and verified is anything but a real true.
// The string "true" decodes to no value, so that answer is labelled like one without the member.
TEST(ModelReplyFormatter, LabelsUnverifiedReasoningAnswers)
{
    struct Case {
        const char *output;
        bool isReasoning;
        QString expected;
    };
    const QString plain = u"未验证\nanswer"_qs;
    // The longer label needs the engine name spelled exactly "nimbra-thinking"; "Nimbra-Thinking"
    // gets the plain one. Either label stands on a line of its own above the reply.
    const QString thinking = u"未验证 · Nimbra 思考\nanswer"_qs;
    const std::vector<Case> cases = {
            {R"({"reply":"answer","verified":false})", false, u"answer"_qs},
            {R"({"reply":"answer","engine":"nimbra-thinking"})", false, u"answer"_qs},
            {R"({"reply":"answer","verified":true})", true, u"answer"_qs},
            {R"({"reply":"answer","verified":true,"engine":"nimbra-thinking"})", true,
             u"answer"_qs},
            {R"({"reply":"answer","verified":false})", true, plain},
            {R"({"reply":"answer"})", true, plain},
            {R"({"reply":"answer","verified":"true"})", true, plain},
            {R"({"reply":"answer","verified":false,"engine":"nimbra-thinking"})", true, thinking},
            {R"({"reply":"answer","engine":"nimbra-thinking"})", true, thinking},
            {R"({"reply":"answer","engine":"Nimbra-Thinking"})", true, plain},
            {R"({"reply":"answer","engine":"other"})", true, plain},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ModelReplyFormatter::displayText(bytes(c.output), c.isReasoning), c.expected)
                << c.output << " reasoning=" << c.isReasoning;
}

} // namespace
} // namespace nimbra
