#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QStringList>

#include <algorithm>

namespace nimbra::test {

// The application font at another size for as long as it lives: the desktop's text size.
class AppFontSize {
public:
    explicit AppFontSize(qreal points) : m_saved(QApplication::font())
    {
        QFont font = m_saved;
        font.setPointSizeF(points);
        QApplication::setFont(font);
    }
    ~AppFontSize() { QApplication::setFont(m_saved); }
    AppFontSize(const AppFontSize &) = delete;
    AppFontSize &operator=(const AppFontSize &) = delete;

private:
    QFont m_saved;
};

// Gives a widget a width and the height it asks for at that width, and lays it out.
inline void layOut(QWidget *widget, int width)
{
    const int height = widget->hasHeightForWidth() ? widget->heightForWidth(width)
                                                   : widget->sizeHint().height();
    widget->resize(width, std::max(height, widget->minimumSizeHint().height()));
    if (widget->layout())
        widget->layout()->activate();
}

// The labels, buttons and pop-ups under `root` whose text is cut: smaller than their text needs
// (a wrapping label: its height for its width), or reaching out of a parent that clips them. A
// scroll area's content may run past the bottom of its viewport (it scrolls), not past its sides.
inline QStringList cutTexts(QWidget *root)
{
    QStringList cut;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(root))
            continue;
        auto *label = qobject_cast<QLabel *>(widget);
        auto *button = qobject_cast<QAbstractButton *>(widget);
        auto *comboBox = qobject_cast<QComboBox *>(widget);
        QString text = label ? label->text()
                : button     ? button->text()
                : comboBox   ? comboBox->currentText()
                             : QString();
        if (text.isEmpty())
            continue;
        const QSize needed = label && label->wordWrap()
                ? QSize(0, label->heightForWidth(label->width()))
                : widget->sizeHint();
        QString fault;
        if (widget->width() < needed.width() || widget->height() < needed.height())
            fault = QStringLiteral("needs %1 x %2").arg(needed.width()).arg(needed.height());
        QRect rect = widget->rect();
        for (QWidget *inner = widget, *outer = widget->parentWidget();
             fault.isEmpty() && outer && inner != root;
             inner = outer, outer = outer->parentWidget()) {
            rect.translate(inner->pos());
            const auto *scroll = qobject_cast<QAbstractScrollArea *>(outer->parentWidget());
            const bool viewport = scroll && scroll->viewport() == outer;
            const bool inside = viewport ? rect.left() >= 0 && rect.right() <= outer->width() - 1
                                         : outer->rect().contains(rect);
            if (!inside)
                fault = QStringLiteral("outside %1 %2")
                                .arg(QString::fromLatin1(outer->metaObject()->className()),
                                     outer->objectName());
            if (viewport)
                break;
        }
        if (!fault.isEmpty())
            cut.append(QStringLiteral("%1 %2 \"%3\" %4 x %5 %6")
                               .arg(QString::fromLatin1(widget->metaObject()->className()),
                                    widget->objectName(), text.left(24))
                               .arg(widget->width())
                               .arg(widget->height())
                               .arg(fault));
    }
    return cut;
}

} // namespace nimbra::test
