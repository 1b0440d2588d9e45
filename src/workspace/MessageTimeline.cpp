/*
 * Lists one conversation as a scrolling column of message widgets, of which only those near the
 * visible area exist. Changes in the conversation list, the generation or the settings come in as
 * signals; they update the entries and flags, and relayout() then makes and measures rows, sets
 * the scroll range and places or drops widgets. Text that streams in is first collected and
 * applied in flushFrame(). The row places derive from the entries' heights, so whatever changes a
 * height or the list must clear m_offsetsValid before the next layout. The scroll rules come after
 * relayout(), because their targets are computed from measured heights.
 */
#include "workspace/MessageTimeline.h"

#include "chat/ChatController.h"
#include "design/AccessibilitySettings.h"
#include "design/TextStyle.h"
#include "workspace/GenerationStatusCard.h"
#include "workspace/MessageRow.h"

#include <QApplication>
#include <QEasingCurve>
#include <QFocusEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QShowEvent>

#include <algorithm>
#include <cmath>

namespace nimbra {

namespace {

// Rows are made within one screen above and two below the visible area (the list is mostly read
// from the end), and dropped only well beyond that, so that a small scroll back and forth makes
// nothing anew.
constexpr int makeAboveScreens = 1;
// With a viewport 800 px high and a scroll value of 2000, rows are made from 1200 to 4400 and
// dropped outside -1200 to 6000. The keep band must stay wider than the make band, or a layout
// would drop rows it had just made.
constexpr int makeBelowScreens = 2;
constexpr int keepScreens = 4;
// Measuring a row can change which rows are near and where a target lies, so layouts and jumps
// repeat until nothing changes. The bound ends the loop if heights never settle.
constexpr int layoutPasses = 8;
constexpr int frameMs = 16;

} // namespace

MessageTimeline::MessageTimeline(ChatController &chat, TimelineSpeech speech,
                                 AccessibilitySettings &accessibility, QWidget *parent)
    : QAbstractScrollArea(parent),
      m_chat(chat),
      m_speech(std::move(speech)),
      m_accessibility(accessibility)
{
    // The scroll bars, the card and the signals are set up first; the list itself is filled by
    // reload() at the end.
    setObjectName(QStringLiteral("messageTimeline"));
    // A Tab stop of its own (the arrow and page keys scroll it), so it has a name.
    setAccessibleName(QStringLiteral("消息列表"));
    setFrameShape(QFrame::NoFrame);
    // The column is at least two margins narrower than the viewport, so there is nothing to scroll
    // sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(24);

    // A child of the viewport, like the rows, so that scrolling the viewport moves it along with
    // them.
    m_card = new GenerationStatusCard(viewport());
    m_card->hide();
    // A click only flips the flag in the generation; the card and the layout follow from the
    // signal that reports the change.
    connect(m_card, &QAbstractButton::clicked, this, [this] {
        Generation &generation = m_chat.generation();
        generation.setIsStreamingThinkingExpanded(!generation.isStreamingThinkingExpanded());
    });

    m_frame.setSingleShot(true);
    m_frame.setInterval(frameMs);
    connect(&m_frame, &QTimer::timeout, this, &MessageTimeline::flushFrame);

    // The animation carries a progress from 0 to 1 instead of pixel values, so the target can be
    // read anew at each step while rows on the way get measured. From 1000 towards 1400, half way
    // is 1200; if the target has meanwhile grown to 1600, the same progress gives 1300.
    m_scrollAnimation.setStartValue(0.0);
    m_scrollAnimation.setEndValue(1.0);
    connect(&m_scrollAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) {
                // Setting the duration or the curve can make a stopped animation recompute and
                // report its value; that must not move the list.
                if (m_scrollAnimation.state() != QAbstractAnimation::Running)
                    return;
                const std::optional<int> target = targetScrollValue();
                if (!target)
                    return;
                const double progress = value.toDouble();
                setScrollValue(
                        int(std::lround(m_scrollStart + (*target - m_scrollStart) * progress)));
            });
    connect(&m_scrollAnimation, &QVariantAnimation::finished, this, [this] {
        // Rows measured on the way may have moved the target: end exactly on it.
        for (int pass = 0; pass < layoutPasses; ++pass) {
            const std::optional<int> target = targetScrollValue();
            if (!target || *target == verticalScrollBar()->value())
                break;
            setScrollValue(*target);
        }
        // While a target is set, relayout() does not hold the top row in place and the event
        // filter ignores focus steps, so it has to be cleared once the motion ends.
        m_targetKind = TargetKind::none;
    });
    // The reader takes over: a scroll of their own ends an automatic one.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] {
        // This signal comes from slider actions such as the arrow and page keys or a drag, not
        // from setValue(), so an automatic scroll does not cancel itself. A wheel turned over the
        // viewport is handled in viewportEvent().
        m_scrollAnimation.stop();
        m_targetKind = TargetKind::none;
    });

    ConversationListModel &list = m_chat.conversationList();
    connect(&list, &ConversationListModel::messagesChanged, this,
            [this](const QUuid &conversationID, ConversationListModel::MessageChange change,
                   const QList<QUuid> &ids) {
                messagesChanged(conversationID, ids,
                                change == ConversationListModel::MessageChange::edited);
            });
    connect(&list, &ConversationListModel::selectedConversationIDChanged, this,
            &MessageTimeline::reload);
    // The conversation on screen may go without a new selection (the list falls back to its
    // first conversation).
    const auto checkConversation = [this] {
        // Comparing ids keeps the rows and the scroll place when some other conversation is added
        // or removed.
        if (m_chat.conversationList().activeConversation().id != m_conversationID)
            reload();
    };
    connect(&list, &QAbstractItemModel::rowsRemoved, this, checkConversation);
    connect(&list, &QAbstractItemModel::rowsInserted, this, checkConversation);
    connect(&list, &QAbstractItemModel::modelReset, this, checkConversation);

    Generation &generation = m_chat.generation();
    // Whether the card shows depends on both the running state and the conversation it belongs to,
    // and these are reported separately. A second call with the same outcome starts no scroll,
    // since runScrollRules() compares with the last value.
    connect(&generation, &Generation::isGeneratingChanged, this,
            &MessageTimeline::refreshStatusCard);
    connect(&generation, &Generation::generationConversationIDChanged, this,
            &MessageTimeline::refreshStatusCard);
    connect(&generation, &Generation::isGeneratingImageChanged, this,
            [this] { m_card->setImageRequest(m_chat.generation().isGeneratingImage()); });
    connect(&generation, &Generation::isStreamingThinkingExpandedChanged, this, [this] {
        m_card->setExpanded(m_chat.generation().isStreamingThinkingExpanded());
        relayout();
    });
    connect(&generation, &Generation::streamingThinkingTextChanged, this, [this] {
        // Only a mark is set; flushFrame() reads the text as it then is, so several changes within
        // a frame cost one update.
        m_pendingCardText = true;
        scheduleFrame();
    });
    connect(&m_chat.workspaceSettings(), &WorkspaceSettings::preferencesChanged, this,
            &MessageTimeline::refreshShowTimestamps);
    const auto refreshProvider = [this] {
        m_card->setAnswersLocally(m_chat.cloudSettings().cloudProvider() == CloudAIProvider::local);
    };
    connect(&m_chat.cloudSettings(), &CloudSettings::cloudProviderChanged, this, refreshProvider);
    refreshProvider();
    // A control reached with the keyboard comes into view (see eventFilter).
    qApp->installEventFilter(this);
    // Bubbles read Reduce Transparency when they paint.
    connect(&m_accessibility, &AccessibilitySettings::changed, viewport(),
            qOverload<>(&QWidget::update));

    // The connections report later changes only, so the present values are read once here. No row
    // is made yet: while the list is not visible, relayout() stops after the scroll range, and
    // showEvent() lays out again.
    m_showTimestamps = m_chat.workspaceSettings().preferences().showTimestamps;
    m_card->setImageRequest(generation.isGeneratingImage());
    m_card->setExpanded(generation.isStreamingThinkingExpanded());
    reload();
}

MessageTimeline::~MessageTimeline() = default;

QList<QUuid> MessageTimeline::messageIDs() const
{
    QList<QUuid> ids;
    ids.reserve(qsizetype(m_entries.size()));
    for (const Entry &entry : m_entries)
        ids.append(entry.message.id);
    return ids;
}

MessageRow *MessageTimeline::rowFor(const QUuid &messageID) const
{
    return m_rows.value(messageID);
}

QList<MessageRow *> MessageTimeline::rows() const
{
    // Walks the entries rather than m_rows, because a hash has no order and the result should run
    // from oldest to newest.
    QList<MessageRow *> rows;
    for (const Entry &entry : m_entries) {
        if (MessageRow *row = m_rows.value(entry.message.id))
            rows.append(row);
    }
    return rows;
}

bool MessageTimeline::showsStatusCard() const
{
    return m_cardShown;
}

bool MessageTimeline::isGeneratingHere() const
{
    const Generation &generation = m_chat.generation();
    return generation.isGenerating()
            && generation.generationConversationID()
            == std::optional(m_chat.conversationList().selectedConversationID());
}

void MessageTimeline::reload()
{
    const ConversationThread conversation = m_chat.conversationList().activeConversation();
    m_conversationID = conversation.id;
    // keys() is a copy, which matters because dropRow() takes the row out of m_rows during the
    // loop.
    for (const QUuid &id : m_rows.keys())
        dropRow(id);
    m_entries.clear();
    m_ordinalOf.clear();
    m_firstOrdinal = 0;
    m_ordinalOf.reserve(conversation.messages.size());
    const int width = columnWidth();
    for (const WorkspaceMessage &message : conversation.messages) {
        m_ordinalOf.insert(message.id, qsizetype(m_entries.size()));
        m_entries.push_back(Entry{message, estimateHeight(message, width), 0});
    }
    m_offsetsValid = false;
    // These ids belong to the conversation just left.
    m_pendingEdits.clear();
    m_scrollAnimation.stop();
    m_targetKind = TargetKind::none;
    // Another conversation counts as a first show: both scroll rules run.
    m_lastCount.reset();
    m_lastGenerating.reset();
    {
        // Changing the value reaches scrollContentsBy() and from there relayout(). The guard holds
        // both back until the card's state is set as well; the explicit relayout() below then does
        // the work once.
        QScopedValueRollback guard(m_inLayout, true);
        verticalScrollBar()->setValue(0);
    }
    m_cardShown = isGeneratingHere();
    if (m_cardShown)
        m_card->setLiveText(m_chat.generation().streamingThinkingText());
    relayout();
    runScrollRules();
}

void MessageTimeline::reconcile()
{
    const ConversationListModel &list = m_chat.conversationList();
    const int row = list.rowOf(m_conversationID);
    // The conversation is no longer in the list, so whatever is active now is loaded instead.
    if (row < 0) {
        reload();
        return;
    }
    const QList<WorkspaceMessage> &messages = list.conversations().at(row).messages;
    // The row at the top of the view stays where it is when messages above it come or go (the
    // oldest goes when one is appended at the limit).
    QUuid anchorID;
    // The distance from the scroll value to the anchor's top, zero or negative when the view
    // starts inside a row. With the anchor at 1000 and the value at 1030 it is -30. If an oldest
    // row of 100 px goes, with its 22 px of spacing, the anchor moves to 878 and the value becomes
    // 878 + 30 = 908.
    int anchorDelta = 0;
    if (!m_entries.empty()) {
        // entryAt() searches m_offsets, so they must be current before it is asked.
        computeOffsets();
        const size_t anchor = entryAt(verticalScrollBar()->value());
        anchorID = m_entries[anchor].message.id;
        anchorDelta = m_offsets[anchor] - verticalScrollBar()->value();
    }
    // When the change is not a plain one at the ends, the list is rebuilt in the new order.
    // Entries already known move over with their heights, so measured rows do not fall back to an
    // estimate.
    if (!takeOverAtTheEnds(messages)) {
        std::deque<Entry> entries;
        QHash<QUuid, qsizetype> ordinals;
        ordinals.reserve(messages.size());
        const int width = columnWidth();
        for (const WorkspaceMessage &message : messages) {
            ordinals.insert(message.id, qsizetype(entries.size()));
            const qsizetype old = indexOf(message.id);
            if (old >= 0)
                entries.push_back(std::move(m_entries[size_t(old)]));
            else
                entries.push_back(Entry{message, estimateHeight(message, width), 0});
        }
        for (const QUuid &id : m_rows.keys()) {
            if (!ordinals.contains(id))
                dropRow(id);
        }
        m_entries = std::move(entries);
        m_ordinalOf = std::move(ordinals);
        // The new ordinals count from 0 again, so the base that indexOf() subtracts must be reset
        // together with the map.
        m_firstOrdinal = 0;
    }
    m_offsetsValid = false;
    // If the anchor itself was removed there is nothing to hold on to, and the value is left to
    // the range set in relayout().
    if (const qsizetype anchor = indexOf(anchorID); anchor >= 0) {
        computeOffsets();
        // The range is set before the value, because a scroll bar clamps a value to its present
        // range. The guard keeps both calls from starting a layout half way.
        QScopedValueRollback guard(m_inLayout, true);
        verticalScrollBar()->setRange(0, maximumScroll());
        verticalScrollBar()->setValue(m_offsets[size_t(anchor)] - anchorDelta);
    }
    relayout();
    runScrollRules();
}

bool MessageTimeline::takeOverAtTheEnds(const QList<WorkspaceMessage> &messages)
{
    // The usual change: messages came at the end, and at the limit the oldest went. Only those
    // are touched; the rest keep their places in the index.
    if (messages.isEmpty() || m_entries.empty())
        return false;
    // Entries A B C with ordinals 0 1 2 and new messages B C D give gone = 1 and kept = 2. A is
    // dropped, m_firstOrdinal becomes 1 and D gets ordinal 1 + 2 = 3, so the indexes of B, C and D
    // come out as 0, 1 and 2. The checks all come before the first change, so a false result
    // leaves the entries as they were for the rebuild.
    const qsizetype gone = indexOf(messages.first().id);
    if (gone < 0)
        return false;
    const qsizetype kept = qsizetype(m_entries.size()) - gone;
    if (kept > messages.size())
        return false;
    for (qsizetype i = 0; i < kept; ++i) {
        if (messages[i].id != m_entries[size_t(gone + i)].message.id)
            return false;
    }
    for (qsizetype i = kept; i < messages.size(); ++i) {
        // A message that is listed already has moved rather than arrived; adding it here would
        // list it twice.
        if (m_ordinalOf.contains(messages[i].id))
            return false;
    }
    for (qsizetype i = 0; i < gone; ++i) {
        const QUuid id = m_entries.front().message.id;
        dropRow(id);
        m_ordinalOf.remove(id);
        m_entries.pop_front();
        ++m_firstOrdinal;
    }
    const int width = columnWidth();
    for (qsizetype i = kept; i < messages.size(); ++i) {
        const WorkspaceMessage &message = messages[i];
        m_ordinalOf.insert(message.id, m_firstOrdinal + qsizetype(m_entries.size()));
        m_entries.push_back(Entry{message, estimateHeight(message, width), 0});
    }
    return true;
}

qsizetype MessageTimeline::indexOf(const QUuid &messageID) const
{
    const auto it = m_ordinalOf.constFind(messageID);
    return it == m_ordinalOf.cend() ? -1 : *it - m_firstOrdinal;
}

void MessageTimeline::messagesChanged(const QUuid &conversationID, const QList<QUuid> &ids,
                                      bool edited)
{
    if (conversationID != m_conversationID)
        return;
    if (!edited) {
        // Messages that come or go are taken over at once. Edits still waiting stay queued, and
        // flushFrame() skips those whose message has gone.
        reconcile();
        return;
    }
    // A streamed or edited text: taken over at the next frame, once however often it changed.
    for (const QUuid &id : ids) {
        if (m_ordinalOf.contains(id) && !m_pendingEdits.contains(id))
            m_pendingEdits.append(id);
    }
    scheduleFrame();
}

void MessageTimeline::scheduleFrame()
{
    // A running timer is not restarted: text arriving faster than the interval would otherwise
    // keep putting the frame off.
    if (!m_frame.isActive())
        m_frame.start();
}

void MessageTimeline::flushFrame()
{
    m_frame.stop();
    if (!m_pendingEdits.isEmpty()) {
        const ConversationListModel &list = m_chat.conversationList();
        const int row = list.rowOf(m_conversationID);
        // The queue is emptied before the rows are touched, so an edit reported during the update
        // waits for the next frame instead of changing the list being walked.
        const QList<QUuid> edits = std::exchange(m_pendingEdits, {});
        if (row >= 0) {
            const QList<WorkspaceMessage> &messages = list.conversations().at(row).messages;
            const int width = columnWidth();
            for (const QUuid &id : edits) {
                const qsizetype index = indexOf(id);
                if (index < 0)
                    continue;
                // The list keeps the model's order, so the message is normally at the same place.
                const WorkspaceMessage *message = nullptr;
                if (index < messages.size() && messages.at(index).id == id)
                    message = &messages.at(index);
                else
                    for (const WorkspaceMessage &candidate : messages)
                        if (candidate.id == id)
                            message = &candidate;
                if (!message)
                    continue;
                Entry &entry = m_entries[size_t(index)];
                entry.message = *message;
                // A row that exists keeps its old height until relayout() measures it; without a
                // row, a new estimate from the changed text is the best there is.
                if (MessageRow *made = m_rows.value(id))
                    made->setMessage(*message);
                else
                    entry.height = estimateHeight(*message, width);
                entry.measuredAtWidth = 0;
            }
            m_offsetsValid = false;
        }
    }
    if (m_pendingCardText) {
        m_pendingCardText = false;
        m_card->setLiveText(m_chat.generation().streamingThinkingText());
    }
    relayout();
}

void MessageTimeline::refreshStatusCard()
{
    const bool here = isGeneratingHere();
    m_card->setImageRequest(m_chat.generation().isGeneratingImage());
    m_card->setExpanded(m_chat.generation().isStreamingThinkingExpanded());
    // A card about to appear gets the present text straight away, so that it is measured with it
    // and does not show what an earlier generation left. The pending mark is cleared because that
    // text is now applied.
    if (here && !m_cardShown) {
        m_pendingCardText = false;
        m_card->setLiveText(m_chat.generation().streamingThinkingText());
    }
    m_cardShown = here;
    relayout();
    runScrollRules();
}

void MessageTimeline::refreshShowTimestamps()
{
    const bool show = m_chat.workspaceSettings().preferences().showTimestamps;
    // The signal covers all preferences, so most of the work is skipped unless this one changed.
    if (show == m_showTimestamps)
        return;
    m_showTimestamps = show;
    for (MessageRow *row : std::as_const(m_rows))
        row->setShowTimestamp(show);
    // Rows not made yet are measured when they are.
    for (Entry &entry : m_entries)
        entry.measuredAtWidth = 0;
    relayout();
}

void MessageTimeline::runScrollRules()
{
    // Nothing is recorded while hidden; showEvent() clears the last values and runs the rules
    // again.
    if (!isVisible())
        return;
    const qsizetype count = messageCount();
    // An empty value means a first show and always counts as a change. If both rules apply, as on
    // opening a conversation whose answer is being produced, the card wins: its scroll comes
    // second and replaces the target just set.
    if (!m_lastCount || *m_lastCount != count) {
        m_lastCount = count;
        if (count > 0)
            scrollToTarget(TargetKind::message, m_entries.back().message.id, newestMessageScrollMs,
                           !m_accessibility.reduceMotion());
    }
    if (!m_lastGenerating || *m_lastGenerating != m_cardShown) {
        m_lastGenerating = m_cardShown;
        // This one eases whatever Reduce Motion says.
        if (m_cardShown)
            scrollToTarget(TargetKind::statusCard, {}, statusCardScrollMs, true);
    }
}

void MessageTimeline::scrollToTarget(TargetKind kind, const QUuid &id, int durationMs, bool animate)
{
    m_scrollAnimation.stop();
    m_targetKind = kind;
    m_targetID = id;
    if (!animate) {
        // Each jump lays out the rows around the new place, and their real heights may move the
        // target again. The loop repeats until the value agrees with the target.
        for (int pass = 0; pass < layoutPasses; ++pass) {
            const std::optional<int> target = targetScrollValue();
            if (!target || *target == verticalScrollBar()->value())
                break;
            setScrollValue(*target);
        }
        m_targetKind = TargetKind::none;
        return;
    }
    m_scrollStart = verticalScrollBar()->value();
    m_scrollAnimation.setDuration(durationMs);
    // A critically damped spring settles like an ease-out cubic; the card's is a plain ease-out.
    m_scrollAnimation.setEasingCurve(kind == TargetKind::message ? QEasingCurve::OutCubic
                                                                 : QEasingCurve::OutQuad);
    m_scrollAnimation.start();
}

// The value that puts the target's bottom edge on the viewport's bottom edge. A message ending at
// 1500 in a viewport 600 px high gives 900; content shorter than the viewport gives 0. No value is
// returned when the target is no longer listed or shown.
std::optional<int> MessageTimeline::targetScrollValue() const
{
    int bottom = 0;
    switch (m_targetKind) {
    case TargetKind::none: return std::nullopt;
    case TargetKind::message: {
        const QRect rect = contentRectOf(m_targetID);
        if (rect.isNull())
            return std::nullopt;
        // QRect::bottom() is the last pixel inside, one less than top plus height.
        bottom = rect.bottom() + 1;
        break;
    }
    case TargetKind::statusCard:
        if (!m_cardShown)
            return std::nullopt;
        bottom = statusCardTop() + m_cardHeight;
        break;
    }
    return std::clamp(bottom - viewport()->height(), 0, maximumScroll());
}

void MessageTimeline::setScrollValue(int value)
{
    QScrollBar *bar = verticalScrollBar();
    // The bar would clamp a value beyond a maximum not yet updated for grown content. The next
    // relayout() sets the range from the content again.
    if (value > bar->maximum())
        bar->setMaximum(value);
    bar->setValue(value);
}

int MessageTimeline::columnWidth() const
{
    // A viewport of 1000 px gives a column of 760 starting at 120; one of 500 px gives 444
    // starting at 28. At 56 px or less the width is 0, and relayout() then makes no rows.
    return std::max(0, std::min(maximumColumnWidth, viewport()->width() - 2 * margin));
}

int MessageTimeline::columnLeft() const
{
    return (viewport()->width() - columnWidth()) / 2;
}

int MessageTimeline::estimateHeight(const WorkspaceMessage &message, int width) const
{
    // A guess from the text's length and lines, replaced by the row's own height once it is made.
    static const QFontMetrics metrics(textStyle::font(TextStyle::body));
    static const int charWidth = metrics.horizontalAdvance(QChar(0x4e2d));
    static const int lineHeight = metrics.lineSpacing() + 3;
    // A width not known yet counts as 600, and the floor of 120 keeps the divisor below positive
    // in a narrow pane.
    const int textWidth = std::max(120, (width > 0 ? width : 600) - 180);
    const qsizetype breaks = message.text.count(u'\n');
    // For 400 characters with a charWidth of 14 and a column of 760, textWidth is 580 and this
    // gives 400 * 14 * 3 / 4 / 580 = 7 wrapped lines. With no line breaks and a lineHeight of 20,
    // the height is 8 * 20 + 22 = 182, plus 27 for an assistant's message.
    const qsizetype wrapped = message.text.size() * charWidth * 3 / 4 / textWidth;
    int height = int(breaks + wrapped + 1) * lineHeight + 22;
    if (message.attachmentURL || message.imageURL || message.additionalAttachments)
        height += 200;
    if (message.role == WorkspaceMessage::Role::assistant)
        height += 7 + 20;
    return height;
}

void MessageTimeline::computeOffsets()
{
    if (m_offsetsValid)
        return;
    // Two entries of 100 and 50 px get the offsets 28 and 150. A card would then start at 222;
    // without one the content is 150 + 50 + 28 = 228 px high.
    m_offsets.resize(m_entries.size());
    int y = margin;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        m_offsets[i] = y;
        y += m_entries[i].height + rowSpacing;
    }
    m_offsetsValid = true;
}

size_t MessageTimeline::entryAt(int y) const
{
    // Finds the last entry starting at or above y: with offsets 28 and 150, 149 gives entry 0 and
    // 150 gives entry 1. A y above the first entry gives 0, and so does an empty list, so callers
    // must check for entries before using the index.
    const auto it = std::upper_bound(m_offsets.begin(), m_offsets.end(), y);
    return it == m_offsets.begin() ? 0 : size_t(it - m_offsets.begin() - 1);
}

int MessageTimeline::statusCardTop() const
{
    // The offsets are a cache filled on demand, so const methods may refresh them without changing
    // what the list shows.
    const_cast<MessageTimeline *>(this)->computeOffsets();
    if (m_entries.empty())
        return margin;
    return m_offsets.back() + m_entries.back().height + rowSpacing;
}

int MessageTimeline::contentHeight() const
{
    const_cast<MessageTimeline *>(this)->computeOffsets();
    int height = margin;
    if (!m_entries.empty())
        height = m_offsets.back() + m_entries.back().height;
    if (m_cardShown)
        height = statusCardTop() + m_cardHeight;
    return height + margin;
}

int MessageTimeline::maximumScroll() const
{
    return std::max(0, contentHeight() - viewport()->height());
}

QRect MessageTimeline::contentRectOf(const QUuid &messageID) const
{
    const qsizetype index = indexOf(messageID);
    if (index < 0)
        return {};
    const_cast<MessageTimeline *>(this)->computeOffsets();
    return {columnLeft(), m_offsets[size_t(index)], columnWidth(), m_entries[size_t(index)].height};
}

QRect MessageTimeline::contentRectOfStatusCard() const
{
    if (!m_cardShown)
        return {};
    return {columnLeft() + statusCardInset, statusCardTop(), columnWidth() - statusCardInset,
            m_cardHeight};
}

MessageRow *MessageTimeline::makeRow(const WorkspaceMessage &message)
{
    const QUuid id = message.id;
    // Each action finds the message as it is when pressed.
    const auto current = [this, id]() -> std::optional<WorkspaceMessage> {
        // Only the id is captured, since the text may have changed since the row was made. If the
        // message or its conversation has gone, the action does nothing.
        const ConversationListModel &list = m_chat.conversationList();
        const int row = list.rowOf(m_conversationID);
        if (row < 0)
            return std::nullopt;
        for (const WorkspaceMessage &candidate : list.conversations().at(row).messages)
            if (candidate.id == id)
                return candidate;
        return std::nullopt;
    };
    MessageRowActions actions;
    actions.regenerate = [this, current] {
        if (const auto message = current())
            m_chat.generation().regenerateResponse(*message);
    };
    actions.copy = [this, current] {
        if (const auto message = current())
            m_chat.generation().copyMessage(*message);
    };
    actions.imageEdit = [this, current](ImageEditAction action) {
        if (const auto message = current())
            m_chat.generation().handleImageEdit(*message, action);
    };
    // Without a handler the speak action stays empty.
    if (m_speech.toggle)
        actions.speak = [this, current] {
            if (const auto message = current())
                m_speech.toggle(*message);
        };
    auto *row = new MessageRow(message, m_showTimestamps, m_speech.controller, m_accessibility,
                               std::move(actions), viewport());
    m_rows.insert(id, row);
    return row;
}

void MessageTimeline::dropRow(const QUuid &id)
{
    // Taken out of the map first, so a layout set off by the focus change or the hiding no longer
    // finds this row.
    MessageRow *row = m_rows.take(id);
    if (!row)
        return;
    // Focus in a row going away stays with the list rather than jumping to the next control,
    // which would pull the view there.
    if (row->isAncestorOf(QApplication::focusWidget()))
        setFocus(Qt::OtherFocusReason);
    // The row may be the sender of what removed it (regenerate removes its own reply).
    row->hide();
    row->deleteLater();
}

void MessageTimeline::relayout()
{
    // Setting the range or the value below comes back here through scrollContentsBy(); the nested
    // call returns and the running layout finishes the job.
    if (m_inLayout)
        return;
    QScopedValueRollback guard(m_inLayout, true);
    QScrollBar *bar = verticalScrollBar();
    const int width = columnWidth();
    const int left = columnLeft();
    const int viewportHeight = viewport()->height();
    // Without a visible list and a usable width, rows can't be measured sensibly, so only the
    // range is updated and existing rows are kept.
    const bool live = isVisible() && width > 0;

    if (live && width != m_layoutWidth)
        m_layoutWidth = width;

    for (int pass = 0; pass < layoutPasses; ++pass) {
        computeOffsets();
        bar->setRange(0, maximumScroll());
        bar->setPageStep(std::max(1, viewportHeight));
        if (!live)
            break;
        const int y = bar->value();
        // The row at the top of the visible area stays where it is when heights above change.
        const size_t anchor = entryAt(y);
        const int anchorDelta = m_entries.empty() ? 0 : m_offsets[anchor] - y;

        const int top = y - makeAboveScreens * viewportHeight;
        const int bottom = y + (1 + makeBelowScreens) * viewportHeight;
        // Steps back from the first entry starting below `top` to the one that may reach across
        // it, so a tall row that begins above the band is included.
        auto first = std::upper_bound(m_offsets.begin(), m_offsets.end(), top);
        if (first != m_offsets.begin())
            --first;
        bool changed = false;
        for (size_t i = size_t(first - m_offsets.begin()); i < m_entries.size(); ++i) {
            if (m_offsets[i] > bottom)
                break;
            Entry &entry = m_entries[i];
            MessageRow *row = m_rows.value(entry.message.id);
            if (!row) {
                row = makeRow(entry.message);
                // Placed at its estimated size before it is shown, so it does not appear in the
                // viewport's corner first. The show() is needed because a child added to a visible
                // parent starts hidden.
                row->setGeometry(left, m_offsets[i] - y, width, entry.height);
                row->show();
            }
            // Rows that exist already are measured too, which is how an edited text, a folded
            // section or a new column width reaches the entry's height.
            const int height = row->settle(width);
            entry.measuredAtWidth = width;
            if (height != entry.height) {
                entry.height = height;
                changed = true;
            }
        }
        if (m_cardShown) {
            m_card->show();
            const int height = m_card->settle(width - statusCardInset);
            if (height != m_cardHeight) {
                m_cardHeight = height;
                changed = true;
            }
        }
        // No height changed, so the offsets are right and the band is filled. Otherwise another
        // pass runs, as rows shorter than estimated may let further ones into the band.
        if (!changed)
            break;
        m_offsetsValid = false;
        computeOffsets();
        bar->setRange(0, maximumScroll());
        // If a row above grew by 40 px, the anchor moves from 1000 to 1040 and the value from 1030
        // to 1070, so the text being read stays put. During an automatic scroll the animation
        // decides the value instead.
        if (m_targetKind == TargetKind::none && !m_entries.empty())
            bar->setValue(m_offsets[anchor] - anchorDelta);
    }

    // Place what is near, drop what is far.
    const int y = bar->value();
    const int keepTop = y - keepScreens * viewportHeight;
    const int keepBottom = y + (1 + keepScreens) * viewportHeight;
    // Widgets are placed in viewport coordinates, the content offset less the scroll value. The
    // value is read again above because the passes may have changed it.
    for (const QUuid &id : m_rows.keys()) {
        const qsizetype index = indexOf(id);
        if (index < 0) {
            dropRow(id);
            continue;
        }
        const Entry &entry = m_entries[size_t(index)];
        const int rowTop = m_offsets[size_t(index)];
        if (live && (rowTop + entry.height < keepTop || rowTop > keepBottom)) {
            dropRow(id);
            continue;
        }
        m_rows.value(id)->setGeometry(left, rowTop - y, width, entry.height);
    }
    if (m_cardShown && live) {
        m_card->setGeometry(left + statusCardInset, statusCardTop() - y, width - statusCardInset,
                            m_cardHeight);
        m_card->show();
    } else {
        m_card->hide();
    }
}

bool MessageTimeline::eventFilter(QObject *watched, QEvent *event)
{
    // Installed on the application, this sees the events of other widgets too, so the cheap test
    // comes first. It returns false throughout, so that no event is withheld from its receiver.
    if (event->type() != QEvent::FocusIn || m_targetKind != TargetKind::none)
        return false;
    // Only the reader's own steps count: focus given back when the window is activated moves
    // nothing, nor does anything during an automatic scroll.
    switch (static_cast<QFocusEvent *>(event)->reason()) {
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason: break;
    default: return false;
    }
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !viewport()->isAncestorOf(widget))
        return false;
    const QRect rect(widget->mapTo(viewport(), QPoint(0, 0)), widget->size());
    const int height = viewport()->height();
    // A control at 500 and 300 px high in a viewport of 600 moves the view by 200, just enough to
    // show its end. One at 100 and 800 px high would need 300, but the smaller value, its top of
    // 100, is taken so that its beginning stays in view.
    int delta = 0;
    if (rect.top() < 0)
        delta = rect.top();
    else if (rect.bottom() >= height)
        delta = std::min(rect.top(), rect.bottom() + 1 - height);
    if (delta != 0) {
        m_scrollAnimation.stop();
        m_targetKind = TargetKind::none;
        setScrollValue(verticalScrollBar()->value() + delta);
    }
    return false;
}

void MessageTimeline::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void MessageTimeline::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    // Such an event comes from the window system, as when a minimised window is restored; the
    // reader's place is kept then.
    if (event->spontaneous())
        return;
    // Shown again (the pane switched from its empty state): both scroll rules run anew.
    m_lastCount.reset();
    m_lastGenerating.reset();
    relayout();
    runScrollRules();
}

void MessageTimeline::scrollContentsBy(int dx, int dy)
{
    // What stays in view is moved, not drawn again; only what comes into view is painted.
    // Within a layout the value follows content that moved itself: nothing moves on screen.
    if (!m_inLayout)
        viewport()->scroll(dx, dy);
    // Runs after the move, so rows in view are already where the layout puts them, and rows that
    // have come near are made. Within a layout this returns at once.
    relayout();
}

bool MessageTimeline::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize: {
        // The base class handles the resize first, then the column is laid out for the new
        // viewport size.
        const bool handled = QAbstractScrollArea::viewportEvent(event);
        relayout();
        return handled;
    }
    // The viewport has no layout object to answer a child's request for a new size, so the list
    // does it and consumes the event.
    case QEvent::LayoutRequest:
        // A row's content changed its height (a thinking section folded, a picture loaded).
        relayout();
        return true;
    // The automatic scroll ends before the base class acts on the wheel, so the animation's next
    // step can't pull the list back.
    case QEvent::Wheel:
        m_scrollAnimation.stop();
        m_targetKind = TargetKind::none;
        break;
    default: break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

} // namespace nimbra
