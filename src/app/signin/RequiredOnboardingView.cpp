/*
 * Builds and paints the screen that asks for a sign-in before the chat can be used. The
 * constructor creates the children, wraps the chat controller's synchronisation into an action for
 * the card and stacks everything in one column. Colours come from the shared theme in two ways:
 * paintEvent reads them at each paint, while the explanation's palette has to be set again by
 * refreshColors when the theme changes.
 */
#include "app/signin/RequiredOnboardingView.h"

#include "account/ui/AccountQuickStartView.h"
#include "design/CappedWidth.h"
#include "design/SymbolGlyph.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "chat/ChatController.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace nimbra {

RequiredOnboardingView::RequiredOnboardingView(ChatController *controller, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("macRequiredOnboardingView"));

    // The colour is passed as a function, so the theme is read when that function is called and
    // not once here.
    m_symbol = new SymbolGlyph(
            QStringLiteral("sparkles.rectangle.stack.fill"), SymbolGlyph::pixelSizeForPoints(46),
            [] { return Theme::shared().colors().cyan; }, this);
    m_symbol->setObjectName(QStringLiteral("symbol"));

    m_title = new QLabel(QStringLiteral("必须先登录 Nimbra"), this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_title->setFont(textStyle::font(TextStyle::largeTitle, QFont::Bold));
    m_title->setAlignment(Qt::AlignCenter);

    m_explanation = new QLabel(QStringLiteral("登录用于同步设备、保护 Agent 权限和恢复聊天。"
                                              "账户服务免费并在这台电脑上运行。"),
                               this);
    m_explanation->setObjectName(QStringLiteral("explanationLabel"));
    m_explanation->setFont(textStyle::font(TextStyle::body));
    m_explanation->setAlignment(Qt::AlignCenter);
    m_explanation->setWordWrap(true);

    // The sign-in sheet awaits the window's synchronisation before it closes.
    const QPointer<ChatController> chat(controller);
    // The card keeps this action, and the controller may be destroyed first; the QPointer then
    // reads null. In that case `done` is called at once, because a caller waiting for it would
    // otherwise wait for good.
    AccountSyncAction syncAction = [chat](std::function<void()> done) {
        if (chat)
            chat->synchronizeAccount(std::move(done));
        else if (done)
            done();
    };
    // Without a controller the card is still built, with a null account controller.
    m_card = new AccountQuickStartView(controller ? controller->accountController() : nullptr,
                                       std::move(syncAction), this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 36, 36, 36);
    layout->setSpacing(18);
    // This stretch and the one after the card share the spare height, which keeps the column
    // vertically centred.
    layout->addStretch();
    layout->addWidget(m_symbol, 0, Qt::AlignHCenter);
    layout->addWidget(m_title, 0, Qt::AlignHCenter);
    m_explanation->setMaximumWidth(explanationMaximumWidth);
    m_card->setMaximumWidth(cardMaximumWidth);
    layout->addWidget(new CappedWidth(m_explanation, explanationMaximumWidth, this));
    layout->addWidget(new CappedWidth(m_card, cardMaximumWidth, this));
    layout->addStretch();

    refreshColors();
    // The signal covers later changes, hence the direct call before it. With `this` as context the
    // connection ends together with the view.
    connect(&Theme::shared(), &Theme::changed, this, [this] { refreshColors(); });
}

void RequiredOnboardingView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The plain window colour goes down first because the gradient is translucent throughout and
    // fades to nothing at its last stop.
    painter.fillRect(rect(), palette().color(QPalette::Window));
    // Top-left to bottom-right through three evenly spaced stops.
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, withAlpha(Theme::shared().colors().cyan, 0.14));
    gradient.setColorAt(0.5, withAlpha(Theme::shared().colors().blue, 0.08));
    gradient.setColorAt(1, Qt::transparent);
    painter.fillRect(rect(), gradient);
}

void RequiredOnboardingView::refreshColors()
{
    // Starting from the label's own palette changes the text colour and keeps its other roles.
    QPalette secondary = m_explanation->palette();
    secondary.setColor(QPalette::WindowText, Theme::shared().colors().secondaryLabel);
    m_explanation->setPalette(secondary);
    // Schedules a repaint, since the gradient is drawn from theme colours that may just have
    // changed.
    update();
}

} // namespace nimbra
