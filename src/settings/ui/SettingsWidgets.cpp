/*
 * Builds the labels, dots, buttons and dividers of the settings pages so that they stay in step
 * with the theme. Colours are looked up when a piece is made and again when Theme reports a
 * change: labels, buttons and dividers write the new colour into themselves, while a dot merely
 * repaints, since it reads its colour in paintEvent(). The readiness indicator is put together
 * from the dot and the label here, and one setter moves its parts together.
 */
#include "settings/ui/SettingsWidgets.h"

#include "design/ActivityIndicator.h"
#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>

namespace nimbra {

namespace settingsUi {

QColor tertiaryColor()
{
    // Scales whatever opacity secondary has, so 0.8 would become 0.52. The result is a snapshot of
    // the current theme; a caller has to ask again after a change, as refreshColor() does.
    QColor color = colorForRole(ColorRole::secondary);
    color.setAlphaF(color.alphaF() * 0.65f);
    return color;
}

QString plainToolTip(const QString &text)
{
    // An empty text stays empty, because a wrapped empty paragraph would count as a tooltip and
    // pop up blank.
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped()
            + QStringLiteral("</p>");
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    line->setObjectName(QStringLiteral("divider"));
    // A plain QFrame line is drawn in the palette's WindowText, so that is the entry to replace.
    // The connection below has the line as its context and ends with it, which keeps the captured
    // pointer valid.
    auto paint = [line] {
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, Theme::shared().colors().separator);
        line->setPalette(palette);
    };
    paint();
    QObject::connect(&Theme::shared(), &Theme::changed, line, paint);
    return line;
}

} // namespace settingsUi

SettingsLabel::SettingsLabel(const QString &text, TextStyle style, ColorRole role, QWidget *parent)
    : QLabel(parent), m_role(role)
{
    // Set before the text, so that markup in it is never interpreted.
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    textStyle::follow(this, style);
    connect(&Theme::shared(), &Theme::changed, this, &SettingsLabel::refreshColor);
    refreshColor();
}

// While the label is tertiary, the role is only remembered; it shows once setTertiary(false) is
// called.
void SettingsLabel::setColorRole(ColorRole role)
{
    m_role = role;
    refreshColor();
}

void SettingsLabel::setTertiary(bool tertiary)
{
    m_tertiary = tertiary;
    refreshColor();
}

void SettingsLabel::setSelectable(bool selectable)
{
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                       : Qt::NoTextInteraction);
}

void SettingsLabel::refreshColor()
{
    if (!m_tertiary) {
        applyColorRole(this, m_role);
        return;
    }
    QPalette palette = this->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, settingsUi::tertiaryColor());
    setPalette(palette);
}

StatusDot::StatusDot(int diameter, ColorRole role, QWidget *parent)
    : QWidget(parent), m_diameter(diameter), m_role(role)
{
    setFixedSize(diameter, diameter);
    connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void StatusDot::setColorRole(ColorRole role)
{
    if (m_role == role)
        return;
    m_role = role;
    update();
}

void StatusDot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colorForRole(m_role));
    painter.drawEllipse(QRectF(0, 0, m_diameter, m_diameter));
}

ReadinessLabel::ReadinessLabel(QWidget *parent)
    : QWidget(parent),
      m_spinner(new ActivityIndicator(ActivityIndicator::Size::small, this)),
      m_dot(new StatusDot(7, ColorRole::orange, this)),
      m_text(new SettingsLabel(QString(), TextStyle::caption, ColorRole::secondary, this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    m_text->setWordWrap(false);
    textStyle::follow(m_text, TextStyle::caption, QFont::Medium);
    layout->addWidget(m_spinner, 0, Qt::AlignVCenter);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    layout->addWidget(m_text, 0, Qt::AlignVCenter);
    // One element for assistive technologies: the parts say nothing of their own.
    m_spinner->setAccessibleName(QString());
    // Brings spinner, dot, text and accessible name into agreement from the start; without it both
    // spinner and dot would show.
    setReadiness(CapabilityReadiness::checking);
}

void ReadinessLabel::setReadiness(CapabilityReadiness readiness)
{
    m_readiness = readiness;
    const bool checking = readiness == CapabilityReadiness::checking;
    m_spinner->setVisible(checking);
    m_dot->setVisible(!checking);
    m_dot->setColorRole(readiness == CapabilityReadiness::ready ? ColorRole::green
                                                                : ColorRole::orange);
    m_text->setText(capabilityReadiness::displayName(readiness));
    setAccessibleName(m_text->text());
}

QString ReadinessLabel::text() const
{
    return m_text->text();
}

ActionSlot::ActionSlot(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void ActionSlot::addWidget(QWidget *widget)
{
    // The slot keeps plain pointers for measuring, so an added widget has to live as long as the
    // slot is measured.
    m_widgets.append(widget);
    static_cast<QHBoxLayout *>(layout())->addWidget(widget, 0, Qt::AlignVCenter);
}

int ActionSlot::heldHeight() const
{
    int height = 0;
    // Hidden widgets count too, which the layout itself would leave out. With a button 28 high and
    // a spinner 16 high the slot stays 28, whichever shows; an empty slot gives 0.
    for (const QWidget *widget : m_widgets)
        height = std::max(height, widget->sizeHint().height());
    return height;
}

QSize ActionSlot::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(0, heldHeight()));
}

QSize ActionSlot::minimumSizeHint() const
{
    return QWidget::minimumSizeHint().expandedTo(QSize(0, heldHeight()));
}

SettingsButton::SettingsButton(const QString &text, const QString &symbol, QWidget *parent)
    : QPushButton(literalText(text), parent), m_symbol(symbol)
{
    // Buttons inside a QDialog are auto-default unless told otherwise, and would then answer
    // Return.
    setAutoDefault(false);
    setDefault(false);
    setAccessibleName(text);
    connect(&Theme::shared(), &Theme::changed, this, &SettingsButton::refreshLook);
    refreshLook();
}

void SettingsButton::setDestructive(bool destructive)
{
    m_destructive = destructive;
    refreshLook();
}

void SettingsButton::refreshLook()
{
    const ColorRole role = m_destructive ? ColorRole::red : ColorRole::primary;
    applyColorRole(this, role);
    // The colour is handed over when the icon is made, so a theme change or a switch to red needs
    // a new icon.
    if (!m_symbol.isEmpty())
        setIcon(SymbolIcons::icon(m_symbol, colorForRole(role)));
}

} // namespace nimbra
