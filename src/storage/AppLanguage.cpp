/*
 * Supplies the fixed table of reply languages and works out the user's own preferences from the
 * process environment. Each locale value passes through one helper that turns it into a tag or
 * into nothing. The two parts share no state: tags are not checked against the table, so zh-CN can
 * be returned although the table has no such id.
 */
#include "storage/AppLanguage.h"

#include <QProcessEnvironment>

namespace nimbra {

const QList<AppLanguage> &AppLanguage::all()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QList<AppLanguage> table = {
            {QStringLiteral("system"), QStringLiteral("系统语言")},
            {QStringLiteral("auto"), QStringLiteral("所有语言（自动识别）")},
            {QStringLiteral("zh-Hans"), QStringLiteral("简体中文")},
            {QStringLiteral("zh-Hant"), QStringLiteral("繁體中文")},
            {QStringLiteral("en"), QStringLiteral("英语")},
            {QStringLiteral("ja"), QStringLiteral("日语")},
            {QStringLiteral("ko"), QStringLiteral("韩语")},
            {QStringLiteral("es"), QStringLiteral("西班牙语")},
            {QStringLiteral("fr"), QStringLiteral("法语")},
            {QStringLiteral("de"), QStringLiteral("德语")},
            {QStringLiteral("pt"), QStringLiteral("葡萄牙语")},
            {QStringLiteral("it"), QStringLiteral("意大利语")},
            {QStringLiteral("ru"), QStringLiteral("俄语")},
            {QStringLiteral("ar"), QStringLiteral("阿拉伯语")},
            {QStringLiteral("hi"), QStringLiteral("印地语")},
            {QStringLiteral("th"), QStringLiteral("泰语")},
            {QStringLiteral("vi"), QStringLiteral("越南语")},
            {QStringLiteral("id"), QStringLiteral("印度尼西亚语")},
            {QStringLiteral("ms"), QStringLiteral("马来语")},
            {QStringLiteral("tr"), QStringLiteral("土耳其语")},
            {QStringLiteral("nl"), QStringLiteral("荷兰语")},
            {QStringLiteral("pl"), QStringLiteral("波兰语")},
            {QStringLiteral("uk"), QStringLiteral("乌克兰语")},
            {QStringLiteral("sv"), QStringLiteral("瑞典语")},
            {QStringLiteral("da"), QStringLiteral("丹麦语")},
            {QStringLiteral("fi"), QStringLiteral("芬兰语")},
            {QStringLiteral("no"), QStringLiteral("挪威语")},
            {QStringLiteral("cs"), QStringLiteral("捷克语")},
            {QStringLiteral("el"), QStringLiteral("希腊语")},
            {QStringLiteral("he"), QStringLiteral("希伯来语")},
    };
    return table;
}

namespace {

// "zh_CN.UTF-8@euro" -> "zh-CN"; "C" and "POSIX" name no language.
QString tagFromLocaleName(QString name)
{
    // The second cut serves names without a codeset: de_DE@euro becomes de_DE.
    name = name.section(u'.', 0, 0).section(u'@', 0, 0);
    // Tested after the cuts, so that C.UTF-8 counts as C.
    if (name.isEmpty() || name == u"C" || name == u"POSIX")
        return {};
    return name.replace(u'_', u'-');
}

} // namespace

QStringList AppLanguage::preferredLanguages()
{
    const auto env = QProcessEnvironment::systemEnvironment();
    QString locale;
    // The first non-empty variable wins even if it names no language: LC_ALL=C with
    // LANG=en_US.UTF-8 gives an empty list.
    for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = env.value(QString::fromLatin1(variable));
        if (!locale.isEmpty())
            break;
    }
    const QString localeTag = tagFromLocaleName(locale);
    QStringList tags;
    // LANGUAGE lists the user's choices in order, but only counts when a real locale is set.
    if (!localeTag.isEmpty()) {
        for (const QString &entry :
             env.value(QStringLiteral("LANGUAGE")).split(u':', Qt::SkipEmptyParts)) {
            const QString tag = tagFromLocaleName(entry);
            if (!tag.isEmpty() && !tags.contains(tag))
                tags.append(tag);
        }
        // The locale is the last choice unless LANGUAGE already named it: LANG=de_DE.UTF-8 with
        // LANGUAGE=fr:en:fr gives fr, en, de-DE.
        if (!tags.contains(localeTag))
            tags.append(localeTag);
    }
    return tags;
}

} // namespace nimbra
