#include "design/DesktopSettingsPortal.h"

#include "design/AccessibilitySettings.h"
#include "design/GnomeDesktopSettings.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFont>
#include <QPointer>
#include <QWidget>

namespace nimbra {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString gnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeA11y = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString kdeGlobals = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeGeneral = QStringLiteral("org.kde.kdeglobals.General");

// Beyond these the setting is a mistake, not a preference: the window would not fit its text.
constexpr qreal smallestFontPoints = 6;
constexpr qreal largestFontPoints = 72;

std::optional<qreal> plausibleSize(const QString &text)
{
    bool ok = false;
    const qreal size = text.trimmed().toDouble(&ok);
    if (!ok || !(size >= smallestFontPoints && size <= largestFontPoints))
        return std::nullopt;
    return size;
}

// A Pango font description: the family and styles, then the size in points last.
std::optional<qreal> pangoFontSize(const QString &description)
{
    const QStringList words = description.split(u' ', Qt::SkipEmptyParts);
    if (words.size() < 2)
        return std::nullopt;
    return plausibleSize(words.constLast());
}

// GNOME's Large Text multiplies the interface font; beyond these it is not a choice of size.
constexpr qreal smallestTextScale = 0.5;
constexpr qreal largestTextScale = 3;

// A Qt font description as KDE writes it: family, point size, pixel size, ...
std::optional<qreal> kdeFontSize(const QString &description)
{
    const QStringList fields = description.split(u',');
    if (fields.size() < 2)
        return std::nullopt;
    return plausibleSize(fields.at(1));
}

// Values come wrapped in one or more variants, depending on the portal's version.
QVariant unwrapped(QVariant value)
{
    for (int depth = 0; depth < 4; ++depth) {
        if (value.metaType() == QMetaType::fromType<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        else if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
            const auto argument = value.value<QDBusArgument>();
            if (argument.currentType() != QDBusArgument::VariantType)
                break;
            value = qdbus_cast<QDBusVariant>(argument).variant();
        } else {
            break;
        }
    }
    return value;
}

std::optional<QVariant> setting(const DesktopSettingsPortal::Settings &settings,
                                const QString &nameSpace, const QString &key)
{
    const auto group = settings.constFind(nameSpace);
    if (group == settings.constEnd())
        return std::nullopt;
    const auto value = group->constFind(key);
    if (value == group->constEnd())
        return std::nullopt;
    return unwrapped(*value);
}

// The body size every text style scales from. The fonts views set from a text style are sizes of
// their own, not links to the application font: they scale by the same factor, so that a larger
// desktop font enlarges every text (and the frames that size themselves to it) at once.
void setBodyPointSize(qreal size)
{
    QFont font = QApplication::font();
    const qreal before = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 72.0 / 96.0;
    QList<std::pair<QPointer<QWidget>, QFont>> scaled;
    if (before > 0) {
        const qreal factor = size / before;
        const QWidgetList widgets = QApplication::allWidgets();
        for (QWidget *widget : widgets) {
            // A widget that follows a text style sets its own size when the application font
            // changes.
            if (!widget->testAttribute(Qt::WA_SetFont) || textStyle::follows(widget))
                continue;
            QFont own = widget->font();
            if (own.pointSizeF() > 0)
                own.setPointSizeF(own.pointSizeF() * factor);
            else if (own.pixelSize() > 0)
                own.setPixelSize(qRound(own.pixelSize() * factor));
            scaled.append({widget, own});
        }
    }
    font.setPointSizeF(size);
    QApplication::setFont(font);
    // Sizes read before any changed: a font set on a parent reaches no child twice.
    for (const auto &[widget, own] : scaled) {
        if (widget)
            widget->setFont(own);
    }
}

} // namespace

DesktopSettingsPortal &DesktopSettingsPortal::shared()
{
    static auto *portal = new DesktopSettingsPortal;
    return *portal;
}

DesktopSettingsPortal::Values DesktopSettingsPortal::interpret(const Settings &settings)
{
    Values values;
    if (const auto scheme = setting(settings, appearance, QStringLiteral("color-scheme"))) {
        const uint raw = scheme->toUInt();
        if (raw == 1)
            values.colorScheme = ColorScheme::dark;
        else if (raw == 2)
            values.colorScheme = ColorScheme::light;
    }
    if (const auto contrast = setting(settings, appearance, QStringLiteral("contrast")))
        values.reduceTransparency = contrast->toUInt() == 1;
    if (const auto high = setting(settings, gnomeA11y, QStringLiteral("high-contrast")))
        values.reduceTransparency = values.reduceTransparency || high->toBool();

    if (const auto reduced = setting(settings, appearance, QStringLiteral("reduced-motion")))
        values.reduceMotion = reduced->toUInt() == 1;
    if (const auto animations
        = setting(settings, gnomeInterface, QStringLiteral("enable-animations")))
        values.reduceMotion = values.reduceMotion || !animations->toBool();
    if (const auto factor
        = setting(settings, kdeGlobals, QStringLiteral("AnimationDurationFactor")))
        values.reduceMotion = values.reduceMotion || factor->toDouble() == 0.0;

    if (const auto gnome = setting(settings, gnomeInterface, QStringLiteral("font-name")))
        values.fontPointSize = pangoFontSize(gnome->toString());
    if (const auto scale = setting(settings, gnomeInterface, QStringLiteral("text-scaling-factor"));
        values.fontPointSize && scale) {
        bool ok = false;
        const qreal factor = scale->toDouble(&ok);
        if (ok && factor >= smallestTextScale && factor <= largestTextScale)
            values.fontPointSize = plausibleSize(QString::number(*values.fontPointSize * factor));
    }
    if (!values.fontPointSize) {
        if (const auto kde = setting(settings, kdeGeneral, QStringLiteral("font")))
            values.fontPointSize = kdeFontSize(kde->toString());
    }
    return values;
}

void DesktopSettingsPortal::start(int timeoutMs)
{
    if (m_started)
        return;
    m_started = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bool portalAnswered = false;
    if (bus.isConnected()) {
        qDBusRegisterMetaType<Settings>();
        QDBusMessage call = QDBusMessage::createMethodCall(
                portalService, portalPath, settingsInterface, QStringLiteral("ReadAll"));
        call << QStringList{appearance, gnomeInterface, gnomeA11y, kdeGlobals, kdeGeneral};
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            m_settings = qdbus_cast<Settings>(reply.arguments().constFirst());
            portalAnswered = true;
        }
        // Any sender on the portal's path: a filter on the portal's name would miss a portal that
        // is started (or restarted) by the bus after this.
        bus.connect(QString(), portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                    this, SLOT(onSettingChanged(QDBusMessage)));
    }
    if (!portalAnswered)
        followGnomeSettings();
    publish();
}

void DesktopSettingsPortal::followGnomeSettings()
{
    m_gnome = new GnomeDesktopSettings(this);
    if (!m_gnome->available())
        return;
    connect(m_gnome, &GnomeDesktopSettings::changed, this, &DesktopSettingsPortal::publish);
}

void DesktopSettingsPortal::onSettingChanged(const QDBusMessage &message)
{
    // Read from the message itself: a slot typed (QString, QString, QDBusVariant) was never
    // called for a signal from another process.
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 3)
        return;
    m_settings[arguments.at(0).toString()][arguments.at(1).toString()] = unwrapped(arguments.at(2));
    publish();
}

void DesktopSettingsPortal::publish()
{
    // A portal that starts later speaks over GNOME's settings.
    Settings settings = m_gnome ? m_gnome->settings() : Settings();
    for (auto group = m_settings.cbegin(); group != m_settings.cend(); ++group) {
        for (auto value = group->cbegin(); value != group->cend(); ++value)
            settings[group.key()].insert(value.key(), value.value());
    }
    const Values values = interpret(settings);
    const bool differs = !(values == m_values);
    m_values = values;
    Theme::shared().setSystemColorScheme(values.colorScheme);
    AccessibilitySettings::shared().setReduceTransparency(values.reduceTransparency);
    AccessibilitySettings::shared().setReduceMotion(values.reduceMotion);
    // Only the size: the family stays Qt's choice, which falls back to a CJK font per character.
    if (values.fontPointSize && QApplication::font().pointSizeF() != *values.fontPointSize)
        setBodyPointSize(*values.fontPointSize);
    if (differs)
        emit valuesChanged();
}

} // namespace nimbra
