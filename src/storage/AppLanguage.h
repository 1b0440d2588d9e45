#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace nimbra {

// One entry of the reply-language table.
struct AppLanguage {
    QString id;
    QString fallbackName;

    bool operator==(const AppLanguage &) const = default;

    // The 30 entries, "system" first and "he" last.
    static const QList<AppLanguage> &all();
    // The user's preferred languages as BCP-47 tags, from LANGUAGE / LC_ALL / LC_MESSAGES / LANG.
    static QStringList preferredLanguages();
};

} // namespace nimbra
