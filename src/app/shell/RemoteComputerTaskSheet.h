#pragma once

#include "account/AccountRecords.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace nimbra {

class SymbolGlyph;

// The approval of one request from a paired phone to open an application on this computer. It
// shows the request as it was when made and runs one of its two actions; it never closes itself
// (the actions clear the pending request, and the window then closes it). Neither button answers
// Return: nothing on this sheet happens without an explicit click (or Tab and Space). Escape and
// the close button only close it, and the window then drops the request.
class RemoteComputerTaskSheet : public QDialog {
    Q_OBJECT
public:
    RemoteComputerTaskSheet(const DeviceTask &task, std::function<void()> approve,
                            std::function<void()> reject, QWidget *parent = nullptr);

    const DeviceTask &task() const { return m_task; }
    // The application line in full, before eliding: "打开应用：" and the name.
    QString applicationLine() const { return m_applicationLine; }

    // A name from the phone on one line: line breaks and other control characters become
    // spaces, and direction overrides, which could show the name in another order, go.
    static QString singleLine(const QString &text);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyColors();
    void elide();

    DeviceTask m_task;
    QString m_applicationLine;
    QString m_deviceLine;
    QLabel *m_application = nullptr;
    SymbolGlyph *m_deviceSymbol = nullptr;
    QLabel *m_device = nullptr;
    QLabel *m_note = nullptr;
    QPushButton *m_reject = nullptr;
    QPushButton *m_approve = nullptr;
};

} // namespace nimbra
