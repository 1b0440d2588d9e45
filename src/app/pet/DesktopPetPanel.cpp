#include "app/pet/DesktopPetPanel.h"

#include "design/GlassSurface.h"
#include "design/Theme.h"
#include "app/pet/DesktopPetController.h"
#include "app/pet/DesktopPetView.h"
#include "app/pet/PetX11.h"

#include <QPainter>
#include <QRegion>
#include <QWindow>

namespace nimbra {

DesktopPetPanel::DesktopPetPanel(DesktopPetController *controller, const QString &mascotPath,
                                 QWidget *parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                      | Qt::WindowDoesNotAcceptFocus),
      m_view(new DesktopPetView(controller, mascotPath, this))
{
    setObjectName(QStringLiteral("desktopPetPanel"));
    setWindowTitle(QStringLiteral("Nimbra"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(DesktopPetController::panelSize);

    const QSize card = DesktopPetView::cardSize;
    m_view->setGeometry((width() - card.width()) / 2, (height() - card.height()) / 2, card.width(),
                        card.height());

    // The pet is not part of the window: it follows the desktop's look, not the app's choice.
    applyPalette();
    connect(&Theme::shared(), &Theme::changed, this, &DesktopPetPanel::applyPalette);
    connect(&Theme::shared(), &Theme::systemColorSchemeChanged, this,
            &DesktopPetPanel::applyPalette);
}

void DesktopPetPanel::showPet()
{
    if (!isVisible()) {
        // The window manager reads these when the window is mapped (and drops _NET_WM_STATE
        // when it is withdrawn), so set them before every showing.
        winId();
        petX11::setSticky(windowHandle());
        setTranslucent(petX11::hasCompositor(windowHandle()));
        show(); // a window just mapped is above the others already
        return;
    }
    raise();
}

void DesktopPetPanel::applyPalette()
{
    setPalette(Theme::shared().systemPalette());
    update();
}

void DesktopPetPanel::setTranslucent(bool translucent)
{
    m_translucent = translucent;
    m_view->setOpaque(!translucent);
    // Without a compositor the transparent corners would show black: cut the window to the card.
    if (translucent)
        clearMask();
    else
        setMask(QRegion(glass::roundedRect(QRectF(m_view->geometry()), DesktopPetView::cornerRadius)
                                .toFillPolygon()
                                .toPolygon()));
}

void DesktopPetPanel::paintEvent(QPaintEvent *)
{
    if (!m_translucent)
        return;
    // A soft shadow in the margin around the card, a little heavier below it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = Theme::shared().systemColorScheme() == ColorScheme::dark;
    const QRectF card = QRectF(m_view->geometry());
    const qreal radius = DesktopPetView::cornerRadius;
    const qreal margin = (width() - card.width()) / 2;
    const int layers = 3;
    for (int i = layers; i >= 1; --i) {
        const qreal spread = margin * i / layers;
        const QRectF rect = card.adjusted(-spread, -spread + 1, spread, spread + 1);
        painter.fillPath(glass::roundedRect(rect, radius + spread),
                         QColor(0, 0, 0, dark ? 30 : 16));
    }
}

} // namespace nimbra
