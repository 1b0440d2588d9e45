#pragma once

#include "storage/WorkspaceTypes.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QVariantAnimation>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace nimbra {

class AccessibilitySettings;
class ChatController;
class GenerationStatusCard;
class LocalSpeechController;
class MessageRow;

// How the timeline reaches the reading of replies aloud: the speech controller whose state the
// rows show (none: rows have no read-aloud button), and what a press of that button does with the
// row's message (read it, or stop reading it).
struct TimelineSpeech {
    LocalSpeechController *controller = nullptr;
    std::function<void(const WorkspaceMessage &)> toggle;
};

// The scrolling list of the chat pane: one row per message of the selected conversation, oldest
// first, then the generation status card while an answer for that conversation is produced.
//
// Up to the workspace's 2000 messages: rows are made only near the visible area, keyed by message
// id and updated in place, and the rest are counted at an estimated (or earlier measured) height.
// A message streamed or edited is re-rendered at most once a frame, and only its own row is
// touched. The content sits in one column at most 760 px wide, centred, 28 px from every edge,
// rows 22 px apart.
//
// Two rules move the list by themselves, each when the list is first shown (or shows another
// conversation) and when its value changes: a new message count scrolls the newest message's
// bottom into view (a short ease, or a jump with Reduce Motion), and a generation starting here
// scrolls to the status card (a 160-ms ease, whatever Reduce Motion says). Nothing else scrolls.
//
// Every action of a row or of the card is one call of the chat controller (or of `speech`).
class MessageTimeline : public QAbstractScrollArea {
    Q_OBJECT
public:
    MessageTimeline(ChatController &chat, TimelineSpeech speech,
                    AccessibilitySettings &accessibility, QWidget *parent = nullptr);
    ~MessageTimeline() override;

    // What is listed, and the parts made so far (for the pane and for tests).
    qsizetype messageCount() const { return qsizetype(m_entries.size()); }
    QList<QUuid> messageIDs() const;
    // The row made for a message; none while the message is far from the visible area.
    MessageRow *rowFor(const QUuid &messageID) const;
    QList<MessageRow *> rows() const;
    // The status card, shown while a request of the conversation on screen runs.
    GenerationStatusCard *statusCard() const { return m_card; }
    bool showsStatusCard() const;
    // Where a message's row lies in the content (y grows downwards; scroll value 0 is the top).
    QRect contentRectOf(const QUuid &messageID) const;
    QRect contentRectOfStatusCard() const;
    int contentHeight() const;

    static constexpr int maximumColumnWidth = 760;
    static constexpr int margin = 28;
    static constexpr int rowSpacing = 22;
    static constexpr int statusCardInset = 39;
    static constexpr int newestMessageScrollMs = 340;
    static constexpr int statusCardScrollMs = 160;

    QSize sizeHint() const override { return {600, 400}; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Entry {
        WorkspaceMessage message;
        int height = 0;
        int measuredAtWidth = 0; // 0: estimated
    };
    enum class TargetKind { none, message, statusCard };

    // Loads the selected conversation afresh (a first show).
    void reload();
    // Takes over an appended or removed message: rows stay keyed by id.
    void reconcile();
    bool takeOverAtTheEnds(const QList<WorkspaceMessage> &messages);
    qsizetype indexOf(const QUuid &messageID) const; // -1: not listed
    void messagesChanged(const QUuid &conversationID, const QList<QUuid> &ids, bool edited);
    void flushFrame();
    void scheduleFrame();
    void refreshStatusCard();
    void refreshShowTimestamps();
    bool isGeneratingHere() const;
    void runScrollRules();

    // Layout: which rows exist, their heights and places, the scroll range.
    void relayout();
    void computeOffsets();
    // The entry whose place (with the spacing below it) holds content offset `y`.
    size_t entryAt(int y) const;
    int columnWidth() const;
    int columnLeft() const;
    int estimateHeight(const WorkspaceMessage &message, int width) const;
    MessageRow *makeRow(const WorkspaceMessage &message);
    void dropRow(const QUuid &id);
    int statusCardTop() const;
    int maximumScroll() const;

    // The scroll rules' motion.
    void scrollToTarget(TargetKind kind, const QUuid &id, int durationMs, bool animate);
    std::optional<int> targetScrollValue() const;
    void setScrollValue(int value);

    ChatController &m_chat;
    TimelineSpeech m_speech;
    AccessibilitySettings &m_accessibility;

    QUuid m_conversationID;
    // Entries oldest first; an entry's index is its ordinal less the first entry's, so that the
    // oldest can go without renumbering the rest.
    std::deque<Entry> m_entries;
    QHash<QUuid, qsizetype> m_ordinalOf;
    qsizetype m_firstOrdinal = 0;
    std::vector<int> m_offsets; // top of each entry in the content
    bool m_offsetsValid = false;
    QHash<QUuid, MessageRow *> m_rows;
    GenerationStatusCard *m_card = nullptr;
    bool m_cardShown = false;
    int m_cardHeight = 0;
    int m_layoutWidth = 0;
    bool m_showTimestamps = false;

    // What streamed in since the last frame.
    QList<QUuid> m_pendingEdits;
    bool m_pendingCardText = false;
    QTimer m_frame;

    // The scroll rules' last values; none: the list is (again) shown for the first time.
    std::optional<qsizetype> m_lastCount;
    std::optional<bool> m_lastGenerating;

    TargetKind m_targetKind = TargetKind::none;
    QUuid m_targetID;
    int m_scrollStart = 0;
    QVariantAnimation m_scrollAnimation;
    bool m_inLayout = false;
};

} // namespace nimbra
