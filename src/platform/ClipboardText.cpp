/*
 * Replaces the clipboard's content with plain text, and returns early when the application object
 * is absent or is not a QGuiApplication.
 */
#include "platform/ClipboardText.h"

#include <QClipboard>
#include <QGuiApplication>

namespace nimbra {

void putTextOnClipboard(const QString &text)
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}

} // namespace nimbra
