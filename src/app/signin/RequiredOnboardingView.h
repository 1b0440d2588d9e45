#pragma once

#include <QWidget>

class QLabel;

namespace nimbra {

class AccountQuickStartView;
class ChatController;
class SymbolGlyph;

// The sign-in gate: fills the window instead of the sidebar and chat pane while the account
// controller holds no session. Over a cyan-to-blue gradient, centred: the symbol, the title, what
// the account is for (at most 560 wide) and the quick-start card (at most 620 wide). Every action
// belongs to the card; its sign-in sheet runs the chat controller's account synchronisation
// before it closes. The screen stores nothing; the root window decides when it shows.
class RequiredOnboardingView : public QWidget {
    Q_OBJECT
public:
    explicit RequiredOnboardingView(ChatController *controller, QWidget *parent = nullptr);

    static constexpr int explanationMaximumWidth = 560;
    static constexpr int cardMaximumWidth = 620;

    AccountQuickStartView *quickStartCard() const { return m_card; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshColors();

    SymbolGlyph *m_symbol;
    QLabel *m_title;
    QLabel *m_explanation;
    AccountQuickStartView *m_card;
};

} // namespace nimbra
