// glib uses "signals" as a name; Qt defines it as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#pragma pop_macro("signals")

#include "assistant/ApplicationCatalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <memory>

namespace nimbra {

namespace {

const QString desktopSuffix = QStringLiteral(".desktop");

// Drops the one reference that creating the app info returned. unique_ptr skips its deleter for
// null, so a failed load needs no check here.
struct GObjectRelease {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfoPointer = std::unique_ptr<GDesktopAppInfo, GObjectRelease>;

// A GKeyFile is no GObject and has its own release function, so it cannot share the deleter above.
struct KeyFileRelease {
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};

AppInfoPointer appInfoAt(const QString &path)
{
    // The encoded path is a temporary that lives until the call returns, which is as long as GIO
    // needs the pointer.
    return AppInfoPointer(
            g_desktop_app_info_new_from_filename(QFile::encodeName(path).constData()));
}

// GIO refuses entries that are no Application, lack Exec or whose program (or TryExec) is not
// installed; Hidden and NoDisplay entries it loads, and we leave out.
std::optional<InstalledApplication> installedApplicationAt(const QString &path, const QString &id)
{
    const AppInfoPointer info = appInfoAt(path);
    // The null test has to stand first, as the two queries need a loaded entry.
    if (!info || g_desktop_app_info_get_is_hidden(info.get())
        || g_desktop_app_info_get_nodisplay(info.get()))
        return std::nullopt;
    return InstalledApplication{
            .id = id,
            .filePath = path,
            .name = QString::fromUtf8(g_app_info_get_name(G_APP_INFO(info.get()))),
    };
}

// Name and every Name[locale] of the entry, so that a name typed in any language is found.
bool entryHasName(const QString &path, const QString &name)
{
    const std::unique_ptr<GKeyFile, KeyFileRelease> file(g_key_file_new());
    // Without the keep-translations flag GLib drops the names of languages other than the current
    // ones, and a name typed in one of those would not match.
    if (!g_key_file_load_from_file(file.get(), QFile::encodeName(path).constData(),
                                   G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return false;
    gsize count = 0;
    // Null when the file has no desktop group. The loop condition checks for that, and g_strfreev
    // accepts null.
    gchar **keys = g_key_file_get_keys(file.get(), G_KEY_FILE_DESKTOP_GROUP, &count, nullptr);
    bool found = false;
    for (gsize i = 0; keys && i < count && !found; ++i) {
        const QByteArray key(keys[i]);
        // The bracket is part of the test: "Name[de]" is compared, while another key that merely
        // starts with "Name" is skipped.
        if (key != "Name" && !key.startsWith("Name["))
            continue;
        gchar *value
                = g_key_file_get_string(file.get(), G_KEY_FILE_DESKTOP_GROUP, keys[i], nullptr);
        // The result is stored before the value is freed, and the loop condition then ends the
        // search; leaving the loop here would leak the string.
        found = value && QString::fromUtf8(value).compare(name, Qt::CaseInsensitive) == 0;
        g_free(value);
    }
    g_strfreev(keys);
    return found;
}

} // namespace

bool ApplicationCatalog::isValidDesktopId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]+\\.desktop$"));
    return pattern.match(id).hasMatch();
}

const ApplicationCatalog &ApplicationCatalog::system()
{
    // Created at the first call and kept until the program exits, so the returned reference stays
    // valid. It is given no folders and therefore follows the environment.
    static const XdgApplicationCatalog catalog;
    return catalog;
}

XdgApplicationCatalog::XdgApplicationCatalog(QStringList folders) : m_folders(std::move(folders))
{ }

QStringList XdgApplicationCatalog::environmentFolders()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset, empty or relative value falls back to the default below the home folder.
    if (dataHome.isEmpty() || QDir::isRelativePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QStringList dataFolders;
    for (const QString &folder :
         qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(folder))
            dataFolders.append(folder);
    }
    // Reached when the variable is unset and also when it held nothing but relative entries.
    if (dataFolders.isEmpty())
        dataFolders = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    // The user's own folder leads the list, so its entries win over the system's in both look-ups.
    dataFolders.prepend(dataHome);

    QStringList folders;
    for (const QString &folder : std::as_const(dataFolders)) {
        // Cleaning makes different spellings equal: "/usr/share/" and "/usr/share" both give
        // "/usr/share/applications", which is then searched once, at its first position.
        const QString applications = QDir::cleanPath(folder + QStringLiteral("/applications"));
        if (!folders.contains(applications))
            folders.append(applications);
    }
    return folders;
}

QStringList XdgApplicationCatalog::folders() const
{
    return m_folders.isEmpty() ? environmentFolders() : m_folders;
}

std::optional<InstalledApplication> XdgApplicationCatalog::applicationWithId(
        const QString &id) const
{
    // Checked before a path is built from the id, because the id may come straight from a typed
    // name.
    if (!isValidDesktopId(id))
        return std::nullopt;
    for (const QString &folder : folders()) {
        const QString path = folder + QLatin1Char('/') + id;
        if (QFileInfo(path).isFile())
            return installedApplicationAt(path, id); // this folder's entry hides later ones
    }
    return std::nullopt;
}

std::optional<InstalledApplication> XdgApplicationCatalog::applicationNamed(
        const QString &name) const
{
    // This step respects letter case, as it looks for an exact file name. A name with a space,
    // such as "Text Editor", makes no valid id and goes on to the scan.
    if (auto application = applicationWithId(name + desktopSuffix))
        return application;

    QSet<QString> seenIds;
    for (const QString &folder : folders()) {
        const QStringList ids = QDir(folder).entryList(
                {QStringLiteral("*.desktop")}, QDir::Files | QDir::CaseSensitive, QDir::Name);
        for (const QString &id : ids) {
            if (seenIds.contains(id))
                continue;
            // Marked before the name is compared, so an entry that does not match still hides the
            // same id in later folders, just as applicationWithId does.
            seenIds.insert(id);
            const QString path = folder + QLatin1Char('/') + id;
            const QString stem = id.chopped(desktopSuffix.size());
            // The file name is compared first, which spares opening the entry: "firefox" matches
            // "Firefox.desktop" without reading it.
            if (stem.compare(name, Qt::CaseInsensitive) != 0 && !entryHasName(path, name))
                continue;
            // A matching entry that is hidden or cannot be started does not end the scan; a later
            // id may carry the same name.
            if (auto application = installedApplicationAt(path, id))
                return application;
        }
    }
    return std::nullopt;
}

bool XdgApplicationCatalog::launch(const InstalledApplication &application) const
{
    // The entry is loaded again from its path, so one that was removed or became unusable since
    // the look-up gives false here.
    const AppInfoPointer info = appInfoAt(application.filePath);
    if (!info)
        return false;
    GError *error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error);
    if (error)
        g_error_free(error);
    return launched;
}

} // namespace nimbra
