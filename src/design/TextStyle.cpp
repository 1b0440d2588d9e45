/*
 * Turns a text style into a font by scaling the application font, and keeps widgets in step when
 * that font changes. A size is the style's reference times the body size over 13, raised to the
 * readable minimum. follow() gives a widget one Follower child that holds a recipe for the font;
 * the shared watch signals a change of the application font and the followers run their recipes
 * again. The application object must exist before the first follow(), because the watch installs
 * itself on it. The fixed-pitch family is picked once by probing, and only its size is worked out
 * per call.
 */
#include "design/TextStyle.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace nimbra::textStyle {

namespace {

constexpr qreal bodyReference = 13.0;

// The object name by which followerOf() finds a widget's follower again, so that the widget needs
// no field for it.
const char *const followerName = "textStyleFollower";

// Tells of a change of the application font. QApplication tells only the windows; a widget with
// a font of its own would never hear of it.
class ApplicationFontWatch : public QObject {
    Q_OBJECT
public:
    static ApplicationFontWatch &shared()
    {
        static auto *watch
                = new ApplicationFontWatch; // never destroyed: widgets may outlive main()
        return *watch;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A filter on the application object sees the events of other objects as well, and windows
        // get this event type too. Testing the receiver gives one signal per change instead of one
        // per window.
        if (event->type() == QEvent::ApplicationFontChange
            && watched == QCoreApplication::instance())
            emit changed();
        return false;
    }

signals:
    void changed();

private:
    ApplicationFontWatch() { QCoreApplication::instance()->installEventFilter(this); }
};

// Sets its widget's font again when the application font changes.
class Follower : public QObject {
public:
    // The widget is the parent and so deletes the follower; with `this` as the context of the
    // connection, the lambda cannot run after that.
    Follower(QWidget *widget, std::function<QFont()> font)
        : QObject(widget), m_font(std::move(font))
    {
        setObjectName(QLatin1String(followerName));
        connect(&ApplicationFontWatch::shared(), &ApplicationFontWatch::changed, this,
                [this, widget] { widget->setFont(m_font()); });
    }

    void setFont(std::function<QFont()> font) { m_font = std::move(font); }
    QFont font() const { return m_font(); }

private:
    std::function<QFont()> m_font;
};

Follower *followerOf(const QWidget *widget)
{
    // Follower has no Q_OBJECT, so qobject_cast is not available for it. Looking at direct
    // children only keeps a follower of a nested widget from being taken for this one's.
    return dynamic_cast<Follower *>(
            widget->findChild<QObject *>(QLatin1String(followerName), Qt::FindDirectChildrenOnly));
}

qreal referenceSize(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    }
    return bodyReference;
}

qreal basePointSize(const QFont &base)
{
    // pointSizeF() is -1 for a font set in pixels. Such a size is converted: 16 px give 16 * 72 /
    // 96 = 12 points.
    if (base.pointSizeF() > 0)
        return base.pointSizeF();
    // A pixel-sized font: 96 dpi is what Qt assumes for points on Linux.
    return base.pixelSize() > 0 ? base.pixelSize() * 72.0 / 96.0 : bodyReference;
}

// Points are pixels at the screen's logical resolution (96 dpi unless the desktop says otherwise).
qreal readablePointSize(qreal pointSize)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi
            = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    // At 96 dpi the minimum of 11 px is 8.25 points. A caption under a 10 point body would be 10 *
    // 10 / 13 = 7.7 points and is raised to 8.25.
    return std::max(pointSize, minimumPixelSize * 72.0 / dpi);
}

bool isFixedPitch(const QFont &font)
{
    // QFontInfo describes the font that was really matched, so a proportional substitute for a
    // missing family is found out here.
    return QFontInfo(font).fixedPitch();
}

QFont fixedPitchFamily()
{
    QFont wanted;
    wanted.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                        QStringLiteral("Noto Mono"), QStringLiteral("FreeMono")});
    wanted.setStyleHint(QFont::Monospace);
    wanted.setFixedPitch(true);
    if (isFixedPitch(wanted))
        return wanted;
    const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (isFixedPitch(system))
        return system;
    // None of the usual families: any the font database knows to be fixed-pitch.
    const QStringList families = QFontDatabase::families();
    for (const QString &family : families) {
        if (!QFontDatabase::isFixedPitch(family))
            continue;
        QFont candidate(family);
        candidate.setStyleHint(QFont::Monospace);
        if (isFixedPitch(candidate))
            return candidate;
    }
    // Nothing passed the check: the named families go back with their monospace hint, and the font
    // matching decides.
    return wanted;
}

} // namespace

qreal pointSize(TextStyle style, qreal bodyPointSize)
{
    return referenceSize(style) * bodyPointSize / bodyReference;
}

QFont font(TextStyle style, std::optional<QFont::Weight> weight)
{
    return font(style, QGuiApplication::font(), weight);
}

QFont font(TextStyle style, const QFont &base, std::optional<QFont::Weight> weight)
{
    QFont result = base;
    result.setPointSizeF(readablePointSize(pointSize(style, basePointSize(base))));
    result.setWeight(weight.value_or(style == TextStyle::headline ? QFont::Bold : QFont::Normal));
    return result;
}

QFont monospaced(TextStyle style)
{
    // Fonts are only added while the application runs, never taken away: one choice holds.
    static const QFont family = fixedPitchFamily();
    QFont result = family;
    result.setPointSizeF(
            readablePointSize(pointSize(style, basePointSize(QGuiApplication::font()))));
    return result;
}

void follow(QWidget *widget, TextStyle style, std::optional<QFont::Weight> weight)
{
    follow(widget, [style, weight] { return font(style, weight); });
}

void follow(QWidget *widget, std::function<QFont()> font)
{
    // Reusing the follower keeps one recipe per widget, so two of them never compete at the next
    // change.
    if (Follower *follower = followerOf(widget))
        follower->setFont(std::move(font));
    else
        new Follower(widget, std::move(font));
    widget->setFont(followerOf(widget)->font());
}

bool follows(const QWidget *widget)
{
    return followerOf(widget) != nullptr;
}

} // namespace nimbra::textStyle

#include "TextStyle.moc"
