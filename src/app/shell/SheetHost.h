#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace nimbra {

namespace sheetPlacement {
class FrameWatch;
}

// The sheets of one window. Each is a window-modal dialog opened with open(), shown while its
// condition holds. At most one is shown at a time: when it closes, the first sheet in attach
// order whose condition holds comes next; a sheet that becomes wanted meanwhile waits.
//
// A sheet closes in one of two ways. The user closes it (Escape, the window's close button, or
// its own accept/reject): `dismissed` writes its flag back. Or its condition stops holding (or
// its key changes): the host closes it. `afterClose` runs after either.
//
// A sheet hangs from the top of the window's content (under a main window's menu bar), in the
// middle, and follows the window when it moves or changes size; the window manager neither moves
// nor maximises it on its own.
class SheetHost : public QObject {
    Q_OBJECT
public:
    struct Sheet {
        QString name;
        std::function<bool()> isWanted;
        // What is shown; a new key closes the sheet and shows it afresh (a sheet per item).
        std::function<QString()> key;
        // The dialog for the window, not yet shown (the host sets its frame and opens it); none
        // while the view does not exist yet, and then the sheet is passed over while its flag
        // stays as it is.
        std::function<QDialog *(QWidget *window)> make;
        std::function<void()> dismissed;
        std::function<void()> afterClose;
    };

    explicit SheetHost(QWidget *window);
    ~SheetHost() override;

    void attach(Sheet sheet);
    // Sheets are presented only while the window is shown.
    void setActive(bool active);
    // Re-evaluates every condition; call it on every change of what they read.
    void refresh();

    QDialog *currentDialog() const { return m_dialog; }
    // The name of the sheet on screen; empty when none.
    QString currentName() const;

signals:
    void currentChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *content() const;
    // Puts the sheet on screen where it belongs, as far as the window system tells.
    void place();
    // Stops hearing from a dialog that is no longer the sheet.
    void release(QDialog *dialog);
    void closeCurrent();
    void onFinished(QDialog *dialog);

    QWidget *m_window;
    QList<Sheet> m_sheets;
    QPointer<QDialog> m_dialog;
    int m_current = -1;
    QString m_shownKey;
    std::unique_ptr<sheetPlacement::FrameWatch> m_frames;
    bool m_active = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
};

} // namespace nimbra
