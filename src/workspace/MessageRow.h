#pragma once

#include "messages/ImageEditAction.h"
#include "storage/WorkspaceTypes.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace nimbra {

class AccessibilitySettings;
class ActivityIndicator;
class LocalSpeechController;
class MessageAttachmentView;
class MessageBubble;
class RichAssistantMessage;
class UserMessageText;

// What a row's buttons do; the timeline binds each to the row's message as it is when pressed.
struct MessageRowActions {
    std::function<void()> speak; // none: the row has no read-aloud button
    std::function<void()> regenerate;
    std::function<void()> copy;
    std::function<void(ImageEditAction)> imageEdit;
};

// An icon-only button of the row's footer: the symbol in the secondary colour, or a small spinner
// in its place while `busy`.
class FooterButton : public QAbstractButton {
    Q_OBJECT
public:
    FooterButton(const QString &symbol, const QString &accessibleName, QWidget *parent = nullptr);

    QString symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    bool isBusy() const { return m_busy; }
    void setBusy(bool busy);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    bool m_busy = false;
    ActivityIndicator *m_spinner;
};

// One message of the timeline as a chat bubble: a user's on the right, an assistant's on the left
// behind the round mark, the attachments above the text inside the bubble, and under it the time
// (when shown) and, for an assistant's reply, the reading error, regenerate, read aloud and copy.
//
// A row is made for one message id and updated in place: a new text re-renders only what changed,
// and the speech controller's changes touch only the read-aloud button and the error line of the
// row whose state they change.
class MessageRow : public QWidget {
    Q_OBJECT
public:
    // `speech` may be null: then there is no read-aloud button and no reading error.
    MessageRow(const WorkspaceMessage &message, bool showTimestamp, LocalSpeechController *speech,
               AccessibilitySettings &accessibility, MessageRowActions actions,
               QWidget *parent = nullptr);
    ~MessageRow() override;

    const WorkspaceMessage &message() const { return m_message; }
    QUuid messageID() const { return m_message.id; }
    bool isAssistant() const { return m_message.role == WorkspaceMessage::Role::assistant; }

    // Takes over a changed message of the same id (a streamed or synced text). True when anything
    // on screen changed.
    bool setMessage(const WorkspaceMessage &message);
    void setShowTimestamp(bool show);

    // The row's height at `width`, once its texts have laid out there. Resizes the row.
    int settle(int width);

    // Parts, for the timeline and for tests.
    QWidget *bubble() const;
    QWidget *footer() const { return m_footer; }
    FooterButton *speakButton() const { return m_speak; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void buildAttachments();
    void refreshText();
    void refreshFooter();
    void refreshSpeech();
    void refreshColors();

    WorkspaceMessage m_message;
    bool m_showTimestamp;
    QPointer<LocalSpeechController> m_speech;
    AccessibilitySettings &m_accessibility;
    MessageRowActions m_actions;

    QHBoxLayout *m_layout;
    QVBoxLayout *m_middle;
    MessageBubble *m_bubble;
    MessageAttachmentView *m_attachments = nullptr;
    RichAssistantMessage *m_rich = nullptr;
    UserMessageText *m_userText = nullptr;
    QWidget *m_footer;
    QLabel *m_time;
    QLabel *m_speechError = nullptr;
    FooterButton *m_regenerate = nullptr;
    FooterButton *m_speak = nullptr;
    FooterButton *m_copy = nullptr;
};

} // namespace nimbra
