#pragma once

#include "account/ui/AccountAuthenticationSheet.h"

#include <QAbstractButton>
#include <QList>
#include <QScrollArea>
#include <QString>

#include <functional>

class QLabel;

namespace nimbra {

class AccountQuickStartView;
class AccountSyncController;

// One of the starter prompts: a symbol, a title and the prompt it sends.
struct StarterPrompt {
    QString icon;
    QString title;
    QString prompt;
};

// A starter prompt as a card: its symbol, its title over its prompt (at most two lines) and an
// arrow, on a glass panel. A click or the space key sends the prompt.
class StarterCard : public QAbstractButton {
    Q_OBJECT
public:
    StarterCard(const StarterPrompt &starter, QWidget *parent = nullptr);

    const StarterPrompt &starter() const { return m_starter; }
    // The prompt's lines as shown at a width (at most two, the last cut with "…").
    QStringList promptLines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int textWidth(int width) const;

    StarterPrompt m_starter;
};

// The welcome of a conversation without messages: a greeting, the cross-device quick-start card
// and four starter prompts in two columns. A starter card sends its prompt through `sendPrompt`;
// the quick-start card gets the account controller and `syncAction`. Keeps no state of its own.
class ConversationEmptyState : public QScrollArea {
    Q_OBJECT
public:
    using SendPrompt = std::function<void(const QString &prompt)>;

    ConversationEmptyState(AccountSyncController *account, AccountSyncAction syncAction,
                           SendPrompt sendPrompt, QWidget *parent = nullptr);

    static const QList<StarterPrompt> &starterPrompts();
    // The subtitle says where answers come from only when the local model gives them.
    static QString subtitleFor(bool answersLocally);
    void setAnswersLocally(bool answersLocally);
    const QList<StarterCard *> &starterCards() const { return m_cards; }
    AccountQuickStartView *quickStartCard() const { return m_quickStart; }

private:
    SendPrompt m_sendPrompt;
    AccountQuickStartView *m_quickStart = nullptr;
    QLabel *m_subtitle = nullptr;
    QList<StarterCard *> m_cards;
};

} // namespace nimbra
