/*
 * Turns preference and answer-mode enums into colours, fixed Chinese texts and symbol names, and
 * dates into short texts for the views. The enum functions are plain switches that keep no state.
 * The date functions first bring a Date into the local time zone and then format it for a locale;
 * the overloads without a locale pass in the system's. Dates other than today and yesterday go
 * through monthDayText(), which keeps its formatters in a cache that threads share under one
 * mutex.
 */
#include "design/DisplayTexts.h"

#include <QHash>
#include <QMutex>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <memory>

namespace nimbra {

// Doubles each '&': "A & B" becomes "A && B", which a button draws as "A & B" again. Apply it
// once, where the text is handed to the widget, since a second pass would double the marks again
// and show "A && B".
QString literalText(QString text)
{
    return text.replace(u'&', QStringLiteral("&&"));
}

QColor nimbraDesign::accentColor(BrandAccent accent)
{
    switch (accent) {
    case BrandAccent::teal: return QColor::fromRgbF(0.0f, 0.52f, 0.60f, 1.0f);
    case BrandAccent::blue: return QColor::fromRgbF(0.12f, 0.42f, 0.92f, 1.0f);
    case BrandAccent::orange: return QColor::fromRgbF(0.92f, 0.42f, 0.12f, 1.0f);
    }
    // Reached by a value that no case names: the result is an invalid QColor, not black. The
    // switch has no default, so a compiler that checks enum switches can point out an enumerator
    // added without a case.
    return {};
}

QString answerMode::displayName(AnswerMode mode)
{
    switch (mode) {
    case AnswerMode::assistant: return QStringLiteral("正常回答");
    case AnswerMode::reasoning: return QStringLiteral("算术与推理");
    case AnswerMode::native: return QStringLiteral("我们的模型");
    case AnswerMode::image: return QStringLiteral("生图");
    case AnswerMode::agent: return QStringLiteral("电脑助手");
    }
    // A value without a case yields a null string, which shows as empty text; the other text
    // functions end the same way.
    return {};
}

QString answerMode::shortName(AnswerMode mode)
{
    switch (mode) {
    case AnswerMode::assistant: return QStringLiteral("日常");
    case AnswerMode::reasoning: return QStringLiteral("推理");
    case AnswerMode::native: return QStringLiteral("实验");
    case AnswerMode::image: return QStringLiteral("生图");
    case AnswerMode::agent: return QStringLiteral("助手");
    }
    return {};
}

QString answerMode::symbolName(AnswerMode mode)
{
    switch (mode) {
    case AnswerMode::assistant: return QStringLiteral("sparkles");
    case AnswerMode::reasoning: return QStringLiteral("function");
    case AnswerMode::native: return QStringLiteral("cpu");
    case AnswerMode::image: return QStringLiteral("paintbrush.pointed");
    case AnswerMode::agent: return QStringLiteral("computermouse.fill");
    }
    return {};
}

QString answerMode::summary(AnswerMode mode)
{
    switch (mode) {
    case AnswerMode::assistant: return QStringLiteral("适合日常文字、问答和照片理解");
    case AnswerMode::reasoning: return QStringLiteral("精确四则 + Nimbra 数学推理");
    case AnswerMode::native: return QStringLiteral("从零训练的本地实验模型，能力有限");
    case AnswerMode::image: return QStringLiteral("只生成或编辑图片，不进行普通问答");
    case AnswerMode::agent: return QStringLiteral("自动选择对话、生图或电脑操作");
    }
    return {};
}

QString answerMode::downloadHint(AnswerMode mode)
{
    switch (mode) {
    case AnswerMode::assistant: return QStringLiteral("文字 2.2 GB · 照片 3.1 GB");
    case AnswerMode::reasoning: return QStringLiteral("首次约 4.3 GB");
    case AnswerMode::native: return QStringLiteral("约 61 MB");
    case AnswerMode::image: return QStringLiteral("首次约 1.1 GB");
    // Gives no size but points to the assistant mode by its short name, so a new name in
    // shortName() has to be carried over here.
    case AnswerMode::agent: return QStringLiteral("使用日常模型");
    }
    return {};
}

QString appAppearance::displayName(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::system: return QStringLiteral("跟随系统");
    case AppAppearance::light: return QStringLiteral("浅色");
    case AppAppearance::dark: return QStringLiteral("深色");
    }
    return {};
}

std::optional<ColorScheme> appAppearance::colorScheme(AppAppearance appearance)
{
    switch (appearance) {
    case AppAppearance::system: return std::nullopt;
    case AppAppearance::light: return ColorScheme::light;
    case AppAppearance::dark: return ColorScheme::dark;
    }
    // An unnamed value imposes no scheme, just as system does.
    return std::nullopt;
}

QString sendKeyBehavior::displayName(SendKeyBehavior behavior)
{
    switch (behavior) {
    case SendKeyBehavior::returnKey: return QStringLiteral("回车键发送");
    // The command key of the original is Ctrl here; the editor maps it so.
    case SendKeyBehavior::commandReturn: return QStringLiteral("Ctrl 回车键发送");
    }
    return {};
}

QString brandAccent::displayName(BrandAccent accent)
{
    switch (accent) {
    case BrandAccent::teal: return QStringLiteral("青绿");
    case BrandAccent::blue: return QStringLiteral("蓝色");
    case BrandAccent::orange: return QStringLiteral("橙色");
    }
    return {};
}

namespace {

QDateTime localDateTime(Date date)
{
    // Seconds become whole milliseconds and the cast drops the rest: 1.2345 s gives 1234.5, then
    // 1234.
    return QDateTime::fromMSecsSinceEpoch(qint64(codec::toUnixSeconds(date) * 1000.0),
                                          Qt::LocalTime);
}

// ICU's best pattern for the skeleton "MMMd" ("M月d日", "MMM d", "d. MMM", ...), one formatter
// per locale: building one costs far more than formatting.
QString monthDayText(const QDateTime &time, const QLocale &locale)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<icu::DateFormat>> formatters;
    const QString name = locale.name();
    std::shared_ptr<icu::DateFormat> formatter;
    {
        // Held while building too, so that threads asking for the same new locale build one
        // formatter between them and none reads the hash while another inserts.
        QMutexLocker lock(&mutex);
        formatter = formatters.value(name);
        if (!formatter) {
            const icu::Locale icuLocale(name.toUtf8().constData());
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::DateTimePatternGenerator> generator(
                    icu::DateTimePatternGenerator::createInstance(icuLocale, status));
            if (U_SUCCESS(status)) {
                const icu::UnicodeString pattern
                        = generator->getBestPattern(icu::UnicodeString(u"MMMd"), status);
                // ICU calls do nothing once `status` holds a failure, so the single check after
                // this line also covers getBestPattern().
                auto format = std::make_shared<icu::SimpleDateFormat>(pattern, icuLocale, status);
                if (U_SUCCESS(status))
                    formatter = format;
            }
            // Only a working formatter is stored; after a failure the next call for that locale
            // tries to build it again.
            if (formatter)
                formatters.insert(name, formatter);
        }
    }
    if (!formatter) // a locale ICU does not know: the month and day in its own short form
        return locale.toString(time.date(), QStringLiteral("MMM d"));
    icu::UnicodeString out;
    {
        QMutexLocker lock(&mutex); // ICU formatters are not safe to share across threads
        formatter->format(UDate(time.toMSecsSinceEpoch()), out);
    }
    // Both types are 16-bit UTF-16 units, so the cast converts nothing. The length is passed
    // because ICU's buffer need not end in a zero, and QString copies the units before `out` is
    // destroyed.
    return QString(reinterpret_cast<const QChar *>(out.getBuffer()), out.length());
}

} // namespace

QString conversationRelativeText(Date date)
{
    return conversationRelativeText(date, QDateTime::currentDateTime(), QLocale::system());
}

QString conversationRelativeText(Date date, const QDateTime &now, const QLocale &locale)
{
    const QDateTime time = localDateTime(date);
    const QDate today = now.toLocalTime().date();
    if (time.date() == today)
        return locale.toString(time.time(), QLocale::ShortFormat);
    // Compares calendar dates, not elapsed hours: at 00:10 a conversation from 23:50 is already
    // yesterday's, though 20 minutes old. A date after today matches neither test and gets its
    // month and day.
    if (time.date() == today.addDays(-1))
        return QStringLiteral("昨天");
    return monthDayText(time, locale);
}

QString messageTimeText(Date date)
{
    return messageTimeText(date, QLocale::system());
}

QString messageTimeText(Date date, const QLocale &locale)
{
    return locale.toString(localDateTime(date).time(), QLocale::ShortFormat);
}

} // namespace nimbra
