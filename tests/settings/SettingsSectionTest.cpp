/*
 * Pins the list of settings sections: their order, raw values, titles and symbol names, and that a
 * raw value converts back only when it matches exactly. One table holds the expected values, and
 * the first test walks it side by side with allCases().
 */
#include "settings/SettingsSection.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace nimbra;

TEST(SettingsSection, CasesInListOrderWithTheirTexts)
{
    struct Case {
        SettingsSection section;
        QString raw;
        QString title;
        QString symbol;
    };
    // The order of the rows is part of the test, so a new section needs its row at the place where
    // allCases() lists it.
    const Case cases[] = {
            {SettingsSection::general, QStringLiteral("general"), QStringLiteral("通用"),
             QStringLiteral("slider.horizontal.3")},
            {SettingsSection::language, QStringLiteral("language"), QStringLiteral("语言"),
             QStringLiteral("globe")},
            {SettingsSection::answers, QStringLiteral("answers"), QStringLiteral("回答"),
             QStringLiteral("sparkles")},
            {SettingsSection::cloudAPI, QStringLiteral("cloudAPI"), QStringLiteral("在线 API"),
             QStringLiteral("key.horizontal")},
            {SettingsSection::connections, QStringLiteral("connections"),
             QStringLiteral("连接与插件"), QStringLiteral("point.3.connected.trianglepath.dotted")},
            {SettingsSection::memory, QStringLiteral("memory"), QStringLiteral("记忆"),
             QStringLiteral("brain.head.profile")},
            {SettingsSection::data, QStringLiteral("data"), QStringLiteral("数据与隐私"),
             QStringLiteral("lock.doc")},
            {SettingsSection::about, QStringLiteral("about"), QStringLiteral("关于"),
             QStringLiteral("info.circle")},
    };
    const auto all = allCases<SettingsSection>();
    // Stops the test on a difference, because the loop runs over all and uses the same index in
    // cases; a longer list would read past the table.
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(all[i], c.section);
        // Checked in both directions, so that a stored raw value leads back to the section it came
        // from.
        EXPECT_EQ(toRaw(c.section), c.raw);
        EXPECT_EQ(fromRaw<SettingsSection>(c.raw), c.section);
        EXPECT_EQ(settingsSection::title(c.section), c.title);
        EXPECT_EQ(settingsSection::symbolName(c.section), c.symbol);
    }
}

TEST(SettingsSection, OnlyExactRawValuesConvert)
{
    // Near misses that a lenient conversion would take: a capital too many, a capital missing, a
    // space after, a space before, and nothing at all.
    for (const char16_t *text : {u"Memory", u"cloudapi", u"general ", u" about", u""})
        EXPECT_FALSE(fromRaw<SettingsSection>(text)) << QString::fromUtf16(text).toStdString();
}
