#include "app/shell/SheetHost.h"

#include "app/shell/SheetPlacement.h"
#include "design/SheetWindow.h"

#include <QDialog>
#include <QEvent>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QWindow>

namespace nimbra {

SheetHost::SheetHost(QWidget *window) : QObject(window), m_window(window)
{
    m_window->installEventFilter(this);
    // The sheet follows where the window manager puts either window.
    m_frames = std::make_unique<sheetPlacement::FrameWatch>(
            [this](quintptr id) {
                return m_dialog
                        && (id == quintptr(m_window->internalWinId())
                            || id == quintptr(m_dialog->internalWinId()));
            },
            [this, guard = QPointer<SheetHost>(this)] {
                if (guard && m_dialog)
                    place();
            });
}

SheetHost::~SheetHost()
{
    if (m_dialog) {
        release(m_dialog);
        delete m_dialog.data();
    }
}

void SheetHost::attach(Sheet sheet)
{
    m_sheets.append(std::move(sheet));
}

void SheetHost::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    refresh();
}

QString SheetHost::currentName() const
{
    return m_dialog && m_current >= 0 ? m_sheets.at(m_current).name : QString();
}

void SheetHost::refresh()
{
    // The callbacks below change flags whose signals call refresh() again: finish this round
    // first, then look once more.
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    do {
        m_refreshAgain = false;
        if (m_dialog) {
            const Sheet &shown = m_sheets.at(m_current);
            const bool stays
                    = m_active && shown.isWanted() && (!shown.key || shown.key() == m_shownKey);
            if (!stays)
                closeCurrent();
        }
        if (!m_dialog && m_active) {
            for (int index = 0; index < m_sheets.size(); ++index) {
                const Sheet &sheet = m_sheets.at(index);
                if (!sheet.make || !sheet.isWanted())
                    continue;
                QDialog *dialog = sheet.make(m_window);
                if (!dialog)
                    continue;
                m_dialog = dialog;
                m_current = index;
                m_shownKey = sheet.key ? sheet.key() : QString();
                // A title and a close button only, unless the sheet chose a frame of its own.
                if (!dialog->windowFlags().testFlag(Qt::CustomizeWindowHint))
                    dialog->setWindowFlags(sheetWindowFlags);
                // Top-level windows inherit neither the window's locale nor its palette.
                dialog->setAttribute(Qt::WA_WindowPropagation);
                dialog->setLocale(m_window->locale());
                connect(dialog, &QDialog::finished, this,
                        [this, dialog](int) { onFinished(dialog); });
                // Where it belongs as far as the toolkit knows; corrected once the window manager
                // has framed it.
                dialog->ensurePolished();
                if (!dialog->testAttribute(Qt::WA_Resized))
                    dialog->adjustSize();
                const QSize margins = m_window->frameGeometry().size() - m_window->size();
                QWidget *over = content();
                dialog->move(sheetPlacement::frameOrigin(
                        QRect(over->mapToGlobal(QPoint(0, 0)), over->size()),
                        dialog->size() + margins));
                // Made, not shown, so that the window manager reads the hints below as it maps it.
                dialog->winId();
                sheetPlacement::keepInPlace(dialog);
                dialog->installEventFilter(this);
                dialog->windowHandle()->installEventFilter(this);
                dialog->open();
                emit currentChanged();
                break;
            }
        }
    } while (m_refreshAgain);
    m_refreshing = false;
}

void SheetHost::release(QDialog *dialog)
{
    dialog->disconnect(this);
    dialog->removeEventFilter(this);
    if (QWindow *handle = dialog->windowHandle())
        handle->removeEventFilter(this);
}

QWidget *SheetHost::content() const
{
    auto *main = qobject_cast<QMainWindow *>(m_window);
    return main && main->centralWidget() ? main->centralWidget() : m_window;
}

bool SheetHost::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (m_dialog && (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Expose)) {
        const bool windowChanged
                = watched == m_window && (type == QEvent::Move || type == QEvent::Resize);
        const bool sheetChanged = (watched == m_dialog.data() && type == QEvent::Resize)
                || (watched == m_dialog->windowHandle() && type == QEvent::Expose);
        if (windowChanged || sheetChanged)
            place();
    }
    return QObject::eventFilter(watched, event);
}

void SheetHost::place()
{
    QDialog *dialog = m_dialog;
    QWidget *over = content();
    if (!dialog->windowHandle() || !dialog->windowHandle()->isExposed())
        return;
    // The window manager may have put both frames elsewhere than the toolkit believes.
    const std::optional<QRect> onScreen = sheetPlacement::placeOnScreen(over);
    const std::optional<QRect> frame = sheetPlacement::frameOnScreen(dialog);
    if (onScreen && frame) {
        const QPoint wanted = sheetPlacement::frameOrigin(*onScreen, frame->size());
        if (frame->topLeft() != wanted)
            sheetPlacement::moveFrame(dialog, *frame, wanted);
        return;
    }
    const QRect believed(over->mapToGlobal(QPoint(0, 0)), over->size());
    dialog->move(sheetPlacement::frameOrigin(believed, dialog->frameGeometry().size()));
}

void SheetHost::closeCurrent()
{
    QDialog *dialog = m_dialog;
    const Sheet &sheet = m_sheets.at(m_current);
    m_dialog = nullptr;
    m_current = -1;
    m_shownKey.clear();
    // Not a close by the user: its flag is already where it should be.
    release(dialog);
    dialog->hide();
    // Possibly inside one of the dialog's own button handlers.
    dialog->deleteLater();
    if (sheet.afterClose)
        sheet.afterClose();
    emit currentChanged();
}

void SheetHost::onFinished(QDialog *dialog)
{
    if (dialog != m_dialog)
        return;
    const Sheet &sheet = m_sheets.at(m_current);
    m_dialog = nullptr;
    m_current = -1;
    m_shownKey.clear();
    release(dialog);
    dialog->deleteLater();
    // Refreshes caused by the write-back wait until the next sheet is chosen below.
    const bool wasRefreshing = m_refreshing;
    m_refreshing = true;
    if (sheet.dismissed)
        sheet.dismissed();
    if (sheet.afterClose)
        sheet.afterClose();
    m_refreshing = wasRefreshing;
    emit currentChanged();
    refresh();
}

} // namespace nimbra
