/*
 * Creates preconfigured labels, buttons and dividers for the account cards, each a child of the
 * parent passed in. Theme colours are applied on creation and again on each Theme::changed, with
 * the widget itself as the connection's context, so the link ends when the widget is destroyed.
 */
#include "account/ui/AccountSettingsParts.h"

#include "design/SymbolIcons.h"
#include "design/Theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

namespace nimbra::accountSettings {

QLabel *label(const QString &text, const QString &objectName, QWidget *parent, TextStyle style,
              ColorRole role)
{
    auto *result = new QLabel(text, parent);
    result->setObjectName(objectName);
    // QLabel's default format guesses from the content, and text that looks like markup would be
    // rendered as such.
    result->setTextFormat(Qt::PlainText);
    result->setWordWrap(true);
    result->setFont(textStyle::font(style));
    followColorRole(result, role);
    return result;
}

QLabel *selectableValue(const QString &objectName, QWidget *parent, TextStyle style, ColorRole role)
{
    auto *result = new QLabel(parent);
    result->setObjectName(objectName);
    result->setTextFormat(Qt::PlainText);
    result->setFont(textStyle::monospaced(style));
    result->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    followColorRole(result, role);
    return result;
}

QPushButton *button(const QString &text, const QString &symbol, const QString &objectName,
                    QWidget *parent)
{
    auto *result = new QPushButton(text, parent);
    result->setObjectName(objectName);
    result->setAutoDefault(false);
    result->setDefault(false);
    if (!symbol.isEmpty()) {
        result->setProperty("symbol", symbol);
        // Captures by value because it runs again long after the symbol parameter is gone. The
        // icon is made for one colour, so a theme change needs a new one.
        const auto paintSymbol = [result, symbol] {
            result->setIcon(SymbolIcons::icon(symbol, Theme::shared().colors().primaryLabel));
        };
        paintSymbol();
        QObject::connect(&Theme::shared(), &Theme::changed, result, paintSymbol);
    }
    return result;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    const auto paintLine = [line] {
        QPalette palette = line->palette();
        // A plain line frame is drawn in the palette's WindowText colour, so that is the entry to
        // set.
        palette.setColor(QPalette::WindowText, Theme::shared().colors().separator);
        line->setPalette(palette);
    };
    paintLine();
    QObject::connect(&Theme::shared(), &Theme::changed, line, paintLine);
    return line;
}

void followColorRole(QWidget *widget, ColorRole role)
{
    applyColorRole(widget, role);
    QObject::connect(&Theme::shared(), &Theme::changed, widget,
                     [widget, role] { applyColorRole(widget, role); });
}

} // namespace nimbra::accountSettings
