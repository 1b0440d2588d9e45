#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra {

// An application the user has installed: a desktop entry of type Application whose program is
// present, and that is neither deleted (Hidden) nor kept out of the menus (NoDisplay).
struct InstalledApplication {
    QString id; // the desktop-file id, "org.gnome.Calculator.desktop"
    QString filePath; // the desktop entry that defines it
    QString name; // its name in the user's language

    bool operator==(const InstalledApplication &) const = default;
};

// Where applications are looked up and how they are started.
class ApplicationCatalog {
public:
    virtual ~ApplicationCatalog() = default;

    // The application with this desktop-file id; nothing for an id that is not one.
    virtual std::optional<InstalledApplication> applicationWithId(const QString &id) const = 0;
    // The application called `name` (ignoring letter case): first the id `name` + ".desktop",
    // then the folders in order, by file name without ".desktop" or by any translation of Name.
    virtual std::optional<InstalledApplication> applicationNamed(const QString &name) const = 0;
    // Starts the application without files; true when it was started.
    virtual bool launch(const InstalledApplication &application) const = 0;

    // Letters, digits, ".", "_" and "-", ending in ".desktop": no path can be built from more.
    static bool isValidDesktopId(const QString &id);

    // The desktop entries of the XDG data folders of the environment at each look-up.
    static const ApplicationCatalog &system();
};

// Desktop entries in application folders, started through GIO (never a shell). An id defined in
// an earlier folder hides the same id in later ones, also when the earlier entry is Hidden: that
// is how a user removes a system application.
class XdgApplicationCatalog : public ApplicationCatalog {
public:
    // Searches `folders` in order; without folders, `environmentFolders()` at each look-up.
    explicit XdgApplicationCatalog(QStringList folders = {});

    // $XDG_DATA_HOME/applications (default ~/.local/share), then each of $XDG_DATA_DIRS
    // (default /usr/local/share:/usr/share) + "/applications"; relative entries are ignored.
    static QStringList environmentFolders();

    std::optional<InstalledApplication> applicationWithId(const QString &id) const override;
    std::optional<InstalledApplication> applicationNamed(const QString &name) const override;
    bool launch(const InstalledApplication &application) const override;

private:
    QStringList folders() const;

    QStringList m_folders;
};

} // namespace nimbra
