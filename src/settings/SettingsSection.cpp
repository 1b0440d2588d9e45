/*
 * Maps each section to its visible title and its symbol name through two switches over the same
 * enum. Neither has a default case, so a compiler that warns about unhandled enum values can point
 * at a section added to the enum but not here.
 */
#include "settings/SettingsSection.h"

namespace nimbra {

QString settingsSection::title(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general: return QStringLiteral("通用");
    case SettingsSection::language: return QStringLiteral("语言");
    case SettingsSection::answers: return QStringLiteral("回答");
    case SettingsSection::cloudAPI: return QStringLiteral("在线 API");
    case SettingsSection::connections: return QStringLiteral("连接与插件");
    case SettingsSection::memory: return QStringLiteral("记忆");
    case SettingsSection::data: return QStringLiteral("数据与隐私");
    case SettingsSection::about: return QStringLiteral("关于");
    }
    // Reached only by a value outside the eight sections, such as one cast from a number; the
    // caller then gets a null QString, which also counts as empty.
    return {};
}

QString settingsSection::symbolName(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general: return QStringLiteral("slider.horizontal.3");
    case SettingsSection::language: return QStringLiteral("globe");
    case SettingsSection::answers: return QStringLiteral("sparkles");
    case SettingsSection::cloudAPI: return QStringLiteral("key.horizontal");
    case SettingsSection::connections:
        return QStringLiteral("point.3.connected.trianglepath.dotted");
    case SettingsSection::memory: return QStringLiteral("brain.head.profile");
    case SettingsSection::data: return QStringLiteral("lock.doc");
    case SettingsSection::about: return QStringLiteral("info.circle");
    }
    // As in title(), a value with no case gives a null string.
    return {};
}

} // namespace nimbra
