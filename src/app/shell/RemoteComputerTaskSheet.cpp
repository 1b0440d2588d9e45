/*
 * Shows a task that a phone sent, with the application and the device it names, and asks the user
 * to refuse it or allow it once. Names are first reduced to one line by singleLine() and kept
 * whole in the line members; elide() then writes a version that fits into the labels. Colours come
 * from the theme and are applied again when it changes. A button click only runs the callback
 * given to the constructor, so closing the sheet is left to that callback.
 */
#include "app/shell/RemoteComputerTaskSheet.h"

#include "design/GlassButton.h"
#include "design/GlassSurface.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbra {

namespace {

// With the padding on both sides this leaves 440 - 2 * 28 = 384 pixels for the content.
constexpr int sheetWidth = 440;
constexpr int padding = 28;
constexpr int spacing = 18;
constexpr qreal symbolPoints = 38;

// QLabel guesses the format by default, so a name containing tags would be rendered as rich text.
// Plain text shows it literally.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Sets both roles so that it works for labels, which draw with WindowText, and for buttons, which
// use ButtonText. The rest of the palette is kept.
void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// The refusing button: the plain glass plate of the design's buttons with the text in red.
class DestructiveButton : public QPushButton {
public:
    DestructiveButton(const QString &text, QWidget *parent) : QPushButton(text, parent)
    {
        setFont(textStyle::font(TextStyle::callout, QFont::Medium));
        setCursor(Qt::PointingHandCursor);
        // Colours are read while painting, so a repaint is enough to follow the theme.
        connect(&Theme::shared(), &Theme::changed, this, qOverload<>(&QWidget::update));
    }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // Padding of 12 at each side and 8 above and below: text 30 wide and 17 high gives 54 by
        // 33.
        return {metrics.horizontalAdvance(text()) + 2 * 12, metrics.height() + 2 * 8};
    }
    // Equal to the size hint, so that a layout cannot squeeze the button until its text is cut.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // The base class is not called, so the pressed state and the focus ring appear only because
    // they are drawn here.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF plate = QRectF(rect());
        // The opacity stays set for the rest of the painting, so the text dims along with the
        // plate.
        if (isDown())
            painter.setOpacity(0.82);
        painter.fillPath(glass::roundedRect(plate, 8), glass::fill(glass::Material::regular));
        glass::paintOutline(painter, plate, 8);
        if (hasFocus()) {
            painter.setPen(QPen(Theme::shared().accent(), 2));
            // A pen 2 wide reaches 1 to each side of its path. Moving the path in by 1 keeps the
            // whole ring inside the button, and the radius shrinks from 8 to 7 to stay parallel to
            // the edge.
            painter.drawPath(glass::roundedRect(plate.adjusted(1, 1, -1, -1), 7));
        }
        painter.setPen(Theme::shared().colors().red);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// Drops direction controls and turns each control character or line separator into one space, so
// "A\nB" becomes "A B" and a "\r\n" pair becomes two spaces. It works on UTF-16 units; surrogate
// halves match neither test, so emoji pass through unchanged.
QString RemoteComputerTaskSheet::singleLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Unicode's embedding, override and isolate controls, then its left-to-right,
        // right-to-left and Arabic letter marks. They are format characters, not control
        // characters, so the category test below would let them through, and they could make a
        // name display in a different order from its characters.
        const bool directionControl = (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069)
                || u == 0x200e || u == 0x200f || u == 0x061c;
        if (directionControl)
            continue;
        const bool lineOrControl = c.category() == QChar::Other_Control
                || c.category() == QChar::Separator_Line
                || c.category() == QChar::Separator_Paragraph;
        line.append(lineOrControl ? QChar(u' ') : c);
    }
    return line;
}

RemoteComputerTaskSheet::RemoteComputerTaskSheet(const DeviceTask &task,
                                                 std::function<void()> approve,
                                                 std::function<void()> reject, QWidget *parent)
    : QDialog(parent), m_task(task)
{
    setObjectName(QStringLiteral("remoteComputerTaskSheet"));
    setWindowTitle(QStringLiteral("Nimbra"));
    setFixedWidth(sheetWidth);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    // The layout fixes the sheet to its own size hint, so the height follows the wrapped note and
    // the width follows the content.
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto *symbol = new SymbolGlyph(
            QStringLiteral("iphone.and.arrow.forward"),
            SymbolGlyph::pixelSizeForPoints(symbolPoints),
            [] { return Theme::shared().colors().cyan; }, this);
    symbol->setObjectName(QStringLiteral("symbol"));
    column->addWidget(symbol, 0, Qt::AlignLeft);

    auto *title = plainLabel(QStringLiteral("手机请求控制这台电脑"), this);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(textStyle::font(TextStyle::title2, QFont::Bold));
    column->addWidget(title);

    // The name comes from the phone: plain text on one line, elided to the sheet's width.
    const auto name = task.payload.constFind(QStringLiteral("applicationName"));
    // A task without the entry gets a fallback text, so the line is never just the prefix for that
    // reason.
    m_applicationLine = QStringLiteral("打开应用：")
            + (name != task.payload.constEnd() ? singleLine(*name) : QStringLiteral("未知应用"));
    // Created empty; elide() fills it at the end of the constructor.
    m_application = plainLabel(QString(), this);
    m_application->setObjectName(QStringLiteral("applicationLine"));
    m_application->setFont(textStyle::font(TextStyle::body));
    // Screen readers get the full line, even when the visible one is cut.
    m_application->setAccessibleName(m_applicationLine);
    // The paragraph tag makes Qt treat the tooltip as rich text, which wraps long lines. The name
    // must therefore be escaped, or a "<" in it would be read as markup.
    m_application->setToolTip(QStringLiteral("<p>") + m_applicationLine.toHtmlEscaped()
                              + QStringLiteral("</p>"));
    column->addWidget(m_application);

    // Without a device name the row is left out, and applyColors() and elide() test m_device for
    // that case. The label and its symbol are made together, so elide() can use the symbol once it
    // has seen the label.
    if (task.sourceDeviceName) {
        m_deviceLine = QStringLiteral("来自 ") + singleLine(*task.sourceDeviceName);
        auto *row = new QHBoxLayout;
        // elide() subtracts this same 6 from the width, so the two must change together.
        row->setSpacing(6);
        m_device = plainLabel(QString(), this);
        m_device->setObjectName(QStringLiteral("deviceLine"));
        m_device->setFont(textStyle::font(TextStyle::body));
        m_deviceSymbol = new SymbolGlyph(
                QStringLiteral("iphone"), QFontMetrics(m_device->font()).height(),
                [] { return Theme::shared().colors().secondaryLabel; }, this);
        m_device->setAccessibleName(m_deviceLine);
        row->addWidget(m_deviceSymbol);
        row->addWidget(m_device, 1);
        column->addLayout(row);
    }

    m_note = plainLabel(
            QStringLiteral("确认只允许本次明确显示的操作。你可以在设置中改成自动操控或完全"
                           "允许；Linux 系统权限不会被绕过。"),
            this);
    m_note->setObjectName(QStringLiteral("note"));
    m_note->setFont(textStyle::font(TextStyle::footnote));
    m_note->setWordWrap(true);
    // Gives the wrapped text a definite width from which to compute its height, and holds the
    // sheet at 384 + 56 = 440.
    m_note->setFixedWidth(sheetWidth - 2 * padding);
    column->addWidget(m_note);

    auto *buttons = new QHBoxLayout;
    m_reject = new DestructiveButton(QStringLiteral("拒绝"), this);
    m_reject->setObjectName(QStringLiteral("rejectButton"));
    m_approve = new GlassButton(QStringLiteral("允许这一次"), true, this);
    m_approve->setObjectName(QStringLiteral("approveButton"));
    for (QPushButton *button : {m_reject, m_approve}) {
        // Otherwise the dialog makes one of them its default button and Return presses it.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    buttons->addWidget(m_reject);
    // The stretch takes up the free space and pushes the two buttons to opposite edges.
    buttons->addStretch(1);
    buttons->addWidget(m_approve);
    column->addLayout(buttons);

    // Calling an empty std::function throws, so a missing callback makes the click do nothing.
    connect(m_reject, &QPushButton::clicked, this, [reject = std::move(reject)] {
        if (reject)
            reject();
    });
    connect(m_approve, &QPushButton::clicked, this, [approve = std::move(approve)] {
        if (approve)
            approve();
    });

    // The sheet itself takes the keyboard focus, so that neither button starts out focused.
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);

    applyColors();
    connect(&Theme::shared(), &Theme::changed, this, &RemoteComputerTaskSheet::applyColors);
    // Needs the labels with their final fonts, so it comes after they are all set up.
    elide();
}

// The labels keep their colour in a palette, so it has to be set again after each theme change.
// The symbols are given functions that look their colour up instead.
void RemoteComputerTaskSheet::applyColors()
{
    const QColor secondary = Theme::shared().colors().secondaryLabel;
    if (m_device)
        setForeground(m_device, secondary);
    setForeground(m_note, secondary);
}

// Always cuts from the full stored lines, never from the labels' current text, so repeated calls
// do not shorten a line further. For the device row the symbol and the gap come off first: a
// symbol 16 wide leaves 384 - 16 - 6 = 362.
void RemoteComputerTaskSheet::elide()
{
    const int width = sheetWidth - 2 * padding;
    m_application->setText(QFontMetrics(m_application->font())
                                   .elidedText(m_applicationLine, Qt::ElideRight, width));
    if (m_device) {
        const int available = width - m_deviceSymbol->sizeHint().width() - 6;
        m_device->setText(
                QFontMetrics(m_device->font()).elidedText(m_deviceLine, Qt::ElideRight, available));
    }
}

void RemoteComputerTaskSheet::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    elide();
}

void RemoteComputerTaskSheet::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // The cut depends on the font's metrics, so text that fitted before may not fit after a font
    // change.
    if (event->type() == QEvent::FontChange)
        elide();
}

} // namespace nimbra
