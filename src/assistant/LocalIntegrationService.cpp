/*
 * Turns a typed name or a chat request into at most one attempted launch through the given
 * catalog, and words the outcome as a fixed sentence. A chat request must hold a trigger word and
 * no phrase that keeps it inside the application. It is then matched against a table of well-known
 * applications, and only when no entry matches is a name cut out of the text and handed to the
 * same routine that serves typed names. That routine validates the name before the catalog sees
 * it. The functions share constant tables and no changing state.
 */
#include "assistant/LocalIntegrationService.h"

#include "platform/Text.h"

#include <QList>
#include <QStringList>

namespace nimbra {

namespace {

// The name is only put into sentences; lookups go through the ids, so an entry with no ids can be
// recognised but not opened.
struct KnownApplication {
    QStringList aliases; // lower case
    QString name; // as the result sentences say it
    QStringList desktopIds; // the first one installed is opened
};

// In order: the first entry a request mentions wins. The desktop ids are the usual Linux
// counterparts; Siri has none, so asking for it always reports it missing.
const QList<KnownApplication> &knownApplications()
{
    // Built once, on the first call. Aliases are compared case-sensitively with a lower-cased
    // request, so an alias holding a capital letter would never match.
    static const QList<KnownApplication> table = {
            {{QStringLiteral("scrivo"), QStringLiteral("scrivo++")},
             QStringLiteral("Scrivo++"),
             {QStringLiteral("scrivo.desktop")}},
            {{QStringLiteral("siri"), QStringLiteral("嘿 siri")}, QStringLiteral("Siri"), {}},
            {{QStringLiteral("豆包"), QStringLiteral("doubao")},
             QStringLiteral("豆包"),
             {QStringLiteral("doubao.desktop")}},
            {{QStringLiteral("小红书"), QStringLiteral("rednote")},
             QStringLiteral("rednote"),
             {QStringLiteral("rednote.desktop"), QStringLiteral("xiaohongshu.desktop")}},
            // There is no Safari here: the entry opens the browser and says so.
            {{QStringLiteral("safari"), QStringLiteral("浏览器")},
             QStringLiteral("浏览器"),
             {QStringLiteral("firefox-esr.desktop"), QStringLiteral("firefox.desktop"),
              QStringLiteral("org.mozilla.firefox.desktop"), QStringLiteral("chromium.desktop"),
              QStringLiteral("google-chrome.desktop")}},
            // Without a notes application, a text editor is the nearest thing.
            {{QStringLiteral("备忘录"), QStringLiteral("notes")},
             QStringLiteral("备忘录"),
             {QStringLiteral("org.gnome.Notes.desktop"),
              QStringLiteral("org.gnome.TextEditor.desktop"),
              QStringLiteral("org.gnome.gedit.desktop")}},
            {{QStringLiteral("日历"), QStringLiteral("calendar")},
             QStringLiteral("日历"),
             {QStringLiteral("org.gnome.Calendar.desktop"),
              QStringLiteral("org.kde.korganizer.desktop")}},
            {{QStringLiteral("邮件"), QStringLiteral("mail")},
             QStringLiteral("邮件"),
             {QStringLiteral("thunderbird.desktop"),
              QStringLiteral("org.mozilla.Thunderbird.desktop"),
              QStringLiteral("org.gnome.Evolution.desktop"),
              QStringLiteral("org.gnome.Geary.desktop")}},
            {{QStringLiteral("系统设置"), QStringLiteral("settings")},
             QStringLiteral("系统设置"),
             {QStringLiteral("org.gnome.Settings.desktop"),
              QStringLiteral("gnome-control-center.desktop"),
              QStringLiteral("systemsettings.desktop"),
              QStringLiteral("xfce-settings-manager.desktop")}},
    };
    return table;
}

// "open" and "launch" count only when a space follows.
const QStringList triggerWords = {QStringLiteral("打开"), QStringLiteral("启动"),
                                  QStringLiteral("open "), QStringLiteral("launch ")};

// One of these turns a request away even when it has a trigger word: "在 nimbra 里打开日历" opens no
// external calendar.
const QStringList internalRequestMarkers
        = {QStringLiteral("nimbra 里"), QStringLiteral("nimbra里"), QStringLiteral("应用内"),
           QStringLiteral("这个软件里"), QStringLiteral("本应用里")};

// Applied in this order; each cuts the name before its first occurrence.
const QStringList clauseBreaks = {
        QStringLiteral("，"), QStringLiteral(","), QStringLiteral("。"),   QStringLiteral("."),
        QStringLiteral("；"), QStringLiteral(";"), QStringLiteral("然后"), QStringLiteral("并且")};

// A case-sensitive substring test, so callers pass text that is already lower-cased.
bool containsAny(const QString &text, const QStringList &needles)
{
    for (const QString &needle : needles) {
        if (text.contains(needle))
            return true;
    }
    return false;
}

// Format characters include zero-width and text-direction marks, which are invisible but would
// alter how the name reads in the result sentence.
bool hasControlOrFormatCharacter(const QString &text)
{
    // Whole code points, because a character outside the basic plane is two UTF-16 units and
    // neither half has the category of the character.
    for (const char32_t scalar : text.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

// Exactly 120 characters still pass. Both slashes are refused because the name can become a
// desktop id, which must not read as a path.
bool isValidApplicationName(const QString &name)
{
    return !name.isEmpty()
            && text::graphemeCount(name)
            <= LocalIntegrationService::maximumApplicationNameCharacters
            && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
            && !hasControlOrFormatCharacter(name);
}

} // namespace

QString LocalIntegrationService::openInstalledApplication(const QString &named,
                                                          const ApplicationCatalog &catalog)
{
    // Only a trailing ".app" goes: ids such as "io.appflowy.AppFlowy" must stay whole.
    QString name = text::trimmed(named);
    if (name.endsWith(QStringLiteral(".app"), Qt::CaseInsensitive))
        name.chop(4);
    // Checked after the suffix is gone, so a bare ".app" becomes empty and is refused here.
    if (!isValidApplicationName(name))
        return QStringLiteral("应用名称无效，电脑没有执行任务。");

    // A dot suggests a desktop id, but not for certain: a name such as "Node.js" is first tried as
    // "Node.js.desktop" and, when no such id exists, falls through to the search by name. Once an
    // id is found its launch result is final, and the sentence repeats the name as typed.
    if (name.contains(QLatin1Char('.'))) {
        const QString id = name.endsWith(QStringLiteral(".desktop"))
                ? name
                : name + QStringLiteral(".desktop");
        if (const auto application = catalog.applicationWithId(id)) {
            return catalog.launch(*application)
                    ? QStringLiteral("已在电脑上打开 ") + name + QStringLiteral("。")
                    : QStringLiteral("电脑暂时无法打开 ") + name + QStringLiteral("。");
        }
    }

    const auto application = catalog.applicationNamed(name);
    if (!application)
        return QStringLiteral("没有在这台电脑上找到 ") + name + QStringLiteral("。");
    if (!catalog.launch(*application))
        return QStringLiteral("电脑暂时无法打开 ") + name + QStringLiteral("，请检查系统权限。");
    // This route reports the catalog's own name for the application, which may differ from what
    // was typed.
    return QStringLiteral("已在电脑上打开 ") + application->name + QStringLiteral("。");
}

std::optional<QString> LocalIntegrationService::launchRequestedApplication(
        const QString &request, const ApplicationCatalog &catalog)
{
    // Trimming also removes the space that "open " needs, so a request of just "open " has no
    // trigger and yields nothing.
    const QString working = text::trimmed(request).toLower();
    if (!containsAny(working, triggerWords) || isExplicitNimbraInternalRequest(working))
        return std::nullopt;

    for (const KnownApplication &known : knownApplications()) {
        if (!containsAny(working, known.aliases))
            continue;
        // Only the entry's own ids count; the folders are not searched by name.
        for (const QString &id : known.desktopIds) {
            // The first installed id settles the answer: if its launch fails, the remaining ids
            // are not tried.
            if (const auto application = catalog.applicationWithId(id)) {
                return catalog.launch(*application)
                        ? QStringLiteral("已打开 ") + known.name + QStringLiteral("。")
                        : QStringLiteral("暂时无法打开") + known.name
                                + QStringLiteral("，请检查系统权限后重试。");
            }
        }
        // A matched entry ends the search even with nothing installed; neither later entries nor
        // the search by name get a turn.
        return QStringLiteral("没有在这台电脑上找到") + known.name + QStringLiteral("。");
    }

    // Nothing here means a trigger word without a usable name after it, so the request is left to
    // the caller as ordinary chat.
    const auto name = requestedExternalApplicationName(request);
    if (!name)
        return std::nullopt;
    return openInstalledApplication(*name, catalog);
}

void LocalIntegrationService::openWeChat(const ApplicationCatalog &catalog)
{
    // The first name found ends the attempt whether or not it starts, so one call never launches
    // two copies.
    for (const QString &name : {QStringLiteral("WeChat"), QStringLiteral("微信")}) {
        if (const auto application = catalog.applicationNamed(name)) {
            catalog.launch(*application);
            return;
        }
    }
    if (const auto application
        = catalog.applicationWithId(QStringLiteral("com.tencent.WeChat.desktop")))
        catalog.launch(*application);
}

bool LocalIntegrationService::isExplicitNimbraInternalRequest(const QString &lowerCasedText)
{
    return containsAny(lowerCasedText, internalRequestMarkers);
}

// Example: "请打开 Figma，然后登录" is lower-cased, "打开" is found at index 1 with length 2, the rest from
// index 3 is trimmed to "figma，然后登录", and the cut at "，" leaves "figma". The result is always
// lower case.
std::optional<QString> LocalIntegrationService::requestedExternalApplicationName(
        const QString &request)
{
    const QString lowerCased = request.toLower();
    qsizetype start = -1;
    qsizetype triggerLength = 0;
    for (const QString &trigger : triggerWords) {
        const qsizetype index = lowerCased.indexOf(trigger);
        // The trigger that stands earliest in the text wins, not the one listed first, so a later
        // "open " stays part of what follows.
        if (index >= 0 && (start < 0 || index < start)) {
            start = index;
            triggerLength = trigger.size();
        }
    }
    if (start < 0)
        return std::nullopt;

    QString name = text::trimmed(lowerCased.mid(start + triggerLength));
    // Each cut only shortens the name, so what remains ends before the earliest break whatever the
    // order of the list. As "." is a break, a name from chat holds no dot and skips the desktop id
    // lookup.
    for (const QString &clauseBreak : clauseBreaks) {
        const qsizetype index = name.indexOf(clauseBreak);
        if (index >= 0)
            name.truncate(index);
    }
    // A cut can leave a space behind, as in "figma 然后", which gives "figma ".
    name = text::trimmed(name);
    // An overlong name gives nothing here, whereas the same name typed directly gets the
    // invalid-name sentence.
    if (name.isEmpty() || text::graphemeCount(name) > maximumApplicationNameCharacters)
        return std::nullopt;
    return name;
}

} // namespace nimbra
