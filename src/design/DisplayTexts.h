#pragma once

#include "design/ColorScheme.h"
#include "platform/Codecs.h"
#include "storage/WorkspaceEnums.h"

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <optional>

// The fixed presentation values the views share: accent colours, and the display texts and
// symbol names of the answer modes and of the appearance, send-key and accent preferences. All
// texts are fixed Simplified Chinese; symbol names go through SymbolIcons.

namespace nimbra {

// A text to show as it is on a button or a menu item: a single '&' would mark a mnemonic.
QString literalText(QString text);

namespace nimbraDesign {
// An opaque sRGB colour for each accent preference.
QColor accentColor(BrandAccent accent);
} // namespace nimbraDesign

namespace answerMode {
QString displayName(AnswerMode mode); // "正常回答", ...
QString shortName(AnswerMode mode); // "日常", ...
QString symbolName(AnswerMode mode); // "sparkles", ...
QString summary(AnswerMode mode);
QString downloadHint(AnswerMode mode);
} // namespace answerMode

namespace appAppearance {
QString displayName(AppAppearance appearance);
// The scheme the appearance imposes; nothing for "跟随系统".
std::optional<ColorScheme> colorScheme(AppAppearance appearance);
} // namespace appAppearance

namespace sendKeyBehavior {
QString displayName(SendKeyBehavior behavior);
} // namespace sendKeyBehavior

namespace brandAccent {
QString displayName(BrandAccent accent);
} // namespace brandAccent

// The sidebar row's date: the short time for today, "昨天" for yesterday, else the abbreviated
// month and the day (no year). Day tests are the calendar's (local midnight to midnight).
// Uses the process's locale and time zone, never the window's reply language.
QString conversationRelativeText(Date date);
QString conversationRelativeText(Date date, const QDateTime &now, const QLocale &locale);

// A message's time: the short time style, whatever the day.
QString messageTimeText(Date date);
QString messageTimeText(Date date, const QLocale &locale);

} // namespace nimbra
