#pragma once

#include <QAbstractButton>
#include <QString>

namespace nimbra {

class ActivityIndicator;
class RichAssistantMessage;

// The last row of the timeline while an answer for the conversation on screen is produced: a glass
// panel whose header says what runs (a spinner, the title with its symbol, a chevron) and, while
// expanded, the live thinking or progress text below it.
//
// The card is one button for screen readers and the keyboard: its header toggles (the whole
// header rectangle, not the live text below). It keeps no state of its own: the owner sets the
// text, the request's kind and the expanded flag, and listens to clicked() to flip the flag.
class GenerationStatusCard : public QAbstractButton {
    Q_OBJECT
public:
    explicit GenerationStatusCard(QWidget *parent = nullptr);

    // The header's title: a picture is being made when the running request is an image request,
    // or when the live text speaks of starting the image service ("生图"); otherwise the app
    // thinks, on this computer only when no cloud provider answers.
    static QString titleFor(const QString &text, bool isImageRequest, bool answersLocally = true);
    // The header's symbol follows the live text alone.
    static QString symbolFor(const QString &text);

    void setLiveText(const QString &text);
    const QString &liveText() const { return m_text; }
    void setImageRequest(bool isImageRequest);
    // Whether the local model answers (no cloud provider is chosen).
    void setAnswersLocally(bool answersLocally);
    void setExpanded(bool expanded);
    bool isExpanded() const { return m_expanded; }

    QString title() const { return titleFor(m_text, m_isImageRequest, m_answersLocally); }
    QString symbol() const { return symbolFor(m_text); }
    QString chevronSymbol() const;
    // Whether the live text is on screen (expanded, and there is text).
    bool showsLiveText() const;
    RichAssistantMessage *liveTextView() const { return m_live; }

    // The card's height at a width, once its live text has laid out at that width. Resizes the
    // card.
    int settle(int width);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void changeEvent(QEvent *event) override;

private:
    int headerHeight() const;
    QRect headerRect() const;
    void placeChildren();
    void refreshLiveText();

    QString m_text;
    bool m_isImageRequest = false;
    bool m_answersLocally = true;
    bool m_expanded = true;
    ActivityIndicator *m_spinner;
    RichAssistantMessage *m_live;
};

} // namespace nimbra
