/*
 * Builds the band where a prompt is written and keeps it in step with the chat controller. Typing,
 * drops, banner buttons and attachment removal call into the controller's parts; their change
 * signals come back to the refresh methods, which reread the current state and write it to the
 * widgets. The constructor makes the widgets first, then sets the callbacks and connections, and
 * finally runs each refresh once, because the signals report only later changes. The drop panel
 * knows nothing of the controller and reaches it through two callbacks.
 */
#include "workspace/ComposerPanel.h"

#include "chat/ChatController.h"
#include "design/AccessibilitySettings.h"
#include "design/GlassSurface.h"
#include "design/TextStyle.h"
#include "design/Theme.h"
#include "messages/ui/MessageEditor.h"
#include "workspace/ComposerControlsRow.h"
#include "workspace/ComposerRules.h"
#include "workspace/ErrorRecoveryBanner.h"
#include "workspace/PendingAttachmentsBar.h"

#include <QAbstractTextDocumentLayout>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace nimbra {

namespace {

constexpr int columnMaximumWidth = 760;
constexpr int editorMinimumHeight = 42;
constexpr int editorMaximumHeight = 108;
// The editor's viewport margins above and below its text.
constexpr int editorViewportMargins = 14;

// One local file among the URLs is enough, so a drag mixing web links and files counts, while a
// drag of web links alone does not.
bool carriesLocalFile(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

// Read from the theme at each call, so a label coloured with it must be coloured again after a
// theme change. The 0.3 replaces the primary label's own alpha; it is not multiplied with it.
QColor tertiaryLabel()
{
    QColor color = Theme::shared().colors().primaryLabel;
    color.setAlphaF(0.3f);
    return color;
}

} // namespace

// The glass panel of the editor and the controls, which is also where files are dropped; while a
// file drag hovers it, an accent outline shows.
class ComposerDropPanel : public GlassPanel {
public:
    // Both callbacks are called without testing for an empty function, so they must be set before
    // a drag can reach the panel; ComposerPanel's constructor does so.
    std::function<void(bool)> targeted;
    // Returns whether the drop was taken, which decides whether the drop event is accepted or
    // ignored.
    std::function<bool(const QMimeData *)> dropped;

    explicit ComposerDropPanel(QWidget *parent) : GlassPanel(16, true, parent)
    {
        setObjectName(QStringLiteral("composerGlassPanel"));
        setAcceptDrops(true);
    }

    // Called when the composer's drop-targeted state changes, not by the drag handlers themselves,
    // so the outline shows the composer's state.
    void setOutlined(bool outlined)
    {
        if (m_outlined == outlined)
            return;
        m_outlined = outlined;
        update();
    }
    bool isOutlined() const { return m_outlined; }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // The glass is painted first so that the outline lies on top of it.
        GlassPanel::paintEvent(event);
        if (!m_outlined)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::shared().accent(), 2));
        painter.setBrush(Qt::NoBrush);
        // A 2 px pen is centred on its path: with the path 2 px inside the edge, the stroke covers
        // the band from 1 to 3 px and nothing is clipped.
        painter.drawPath(glass::roundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 15));
    }
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        // Any file drag outlines the panel, whether or not the drop would be taken.
        if (!carriesLocalFile(event->mimeData())) {
            // A drag refused on entry sends this widget no move or drop events, which is why
            // dragMoveEvent() can accept without looking at the data again.
            event->ignore();
            return;
        }
        event->acceptProposedAction();
        targeted(true);
    }
    void dragMoveEvent(QDragMoveEvent *event) override { event->acceptProposedAction(); }
    void dragLeaveEvent(QDragLeaveEvent *event) override
    {
        targeted(false);
        event->accept();
    }
    void dropEvent(QDropEvent *event) override
    {
        // A drop ends the drag without a leave event, so the targeted state is cleared here too,
        // and before the data is judged, so that a refused drop clears it as well.
        targeted(false);
        if (dropped(event->mimeData()))
            event->acceptProposedAction();
        else
            event->ignore();
    }

private:
    bool m_outlined = false;
};

ComposerPanel::ComposerPanel(ChatController &controller, AccessibilitySettings &accessibility,
                             std::function<void()> voiceCall, QWidget *parent)
    : QWidget(parent), m_controller(controller), m_accessibility(accessibility)
{
    setObjectName(QStringLiteral("composerPanel"));
    // As tall as its content: the pane gives the rest to the timeline.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(20, 9, 20, 12);
    outer->setSpacing(0);
    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("composerColumn"));
    column->setMaximumWidth(columnMaximumWidth);
    // The column alone has a stretch factor, so it takes all the width up to its maximum and the
    // two spacers share what is left. At a panel width of 1000, the margins leave 960, the column
    // takes 760 and each side gets 100.
    outer->addStretch(0);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    m_banner = new ErrorRecoveryBanner(column);
    stack->addWidget(m_banner);
    m_attachments = new PendingAttachmentsBar(column);
    stack->addWidget(m_attachments);

    m_panel = new ComposerDropPanel(column);
    auto *inside = new QVBoxLayout(m_panel);
    inside->setContentsMargins(10, 10, 10, 10);
    inside->setSpacing(8);
    m_editor = new MessageEditor(m_panel);
    m_editor->setMaximumCharacterCount(composerRules::maximumCharacters);
    m_editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    inside->addWidget(m_editor);
    // Over the editor's first line, where typed text begins; clicks go through to the editor.
    m_placeholder = new QLabel(QStringLiteral("给 Nimbra 发消息"), m_editor);
    m_placeholder->setObjectName(QStringLiteral("composerPlaceholder"));
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_placeholder->setFont(textStyle::font(TextStyle::body));
    m_placeholder->move(5, 7);
    // The callback is moved into the row, so `voiceCall` must not be used below this line.
    m_controls = new ComposerControlsRow(controller, accessibility, std::move(voiceCall), m_panel);
    inside->addWidget(m_controls);
    stack->addWidget(m_panel);

    auto *disclaimer = new QLabel(QStringLiteral("本地模型也会犯错，请核对重要信息。"), column);
    disclaimer->setObjectName(QStringLiteral("composerDisclaimer"));
    disclaimer->setTextFormat(Qt::PlainText);
    disclaimer->setAlignment(Qt::AlignHCenter);
    disclaimer->setFont(textStyle::font(TextStyle::caption2));
    stack->addWidget(disclaimer);
    // A palette stores a finished colour, so both labels need a new one after each theme change;
    // the update() repaints the band, whose colours paintEvent() reads afresh.
    auto recolor = [this, disclaimer] {
        for (QLabel *label : {m_placeholder, disclaimer}) {
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, tertiaryLabel());
            label->setPalette(palette);
        }
        update();
    };
    recolor();
    connect(&Theme::shared(), &Theme::changed, this, recolor);
    connect(&m_accessibility, &AccessibilitySettings::changed, this, qOverload<>(&QWidget::update));

    // The drag state makes a round trip: the panel reports it here, the composer holds it, and
    // isComposerDropTargetedChanged brings it back to setOutlined().
    m_panel->targeted = [this](bool on) { m_controller.composer().setIsComposerDropTargeted(on); };
    m_panel->dropped = [this](const QMimeData *data) { return acceptDroppedItems(data); };
    m_editor->setOnSubmit([this] { submit(); });
    connect(m_editor, &MessageEditor::textEdited, this,
            [this](const QString &text) { m_controller.composer().setDraft(text); });
    // Follows the size of the laid-out text rather than the typing, so lines wrapped by a narrower
    // window count too. The connection is to the layout object the document has now; replacing the
    // document or its layout would require connecting again.
    connect(m_editor->document()->documentLayout(),
            &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ComposerPanel::refreshEditorHeight);

    connect(m_controls, &ComposerControlsRow::cameraRequested, this,
            &ComposerPanel::cameraRequested);
    connect(m_banner, &ErrorRecoveryBanner::retryRequested, this,
            [this] { m_controller.generation().retryLastResponse(); });
    connect(m_banner, &ErrorRecoveryBanner::installRequested, this,
            [this] { m_controller.capabilities().installVisionModel(); });
    connect(m_banner, &ErrorRecoveryBanner::diagnosticsRequested, this,
            [this] { emit settingsRequested(SettingsSection::answers); });
    connect(m_banner, &ErrorRecoveryBanner::dismissRequested, this,
            [this] { m_controller.generation().dismissError(); });
    connect(m_attachments, &PendingAttachmentsBar::removeRequested, this,
            [this](const QUuid &id) { m_controller.composer().removePendingAttachment(id); });

    Composer &composer = m_controller.composer();
    Generation &generation = m_controller.generation();
    LocalCapabilities &capabilities = m_controller.capabilities();
    connect(&composer, &Composer::draftChanged, this, &ComposerPanel::refreshDraft);
    connect(&composer, &Composer::pendingAttachmentsChanged, this,
            &ComposerPanel::refreshAttachments);
    connect(&composer, &Composer::composerFocusRequestChanged, this,
            [this] { m_editor->setFocusRequest(m_controller.composer().composerFocusRequest()); });
    connect(&composer, &Composer::isComposerDropTargetedChanged, this,
            [this] { m_panel->setOutlined(m_controller.composer().isComposerDropTargeted()); });
    // The banner depends on the error, the mode, the retry flag, the capability statuses and the
    // installation flag, so a change in any of them recomputes its whole state.
    connect(&composer, &Composer::modeChanged, this, &ComposerPanel::refreshBanner);
    connect(&generation, &Generation::isGeneratingChanged, this, &ComposerPanel::refreshEditor);
    connect(&generation, &Generation::errorMessageChanged, this, &ComposerPanel::refreshBanner);
    connect(&generation, &Generation::canRetryLastResponseChanged, this,
            &ComposerPanel::refreshBanner);
    connect(&capabilities, &LocalCapabilities::capabilityStatusesChanged, this,
            &ComposerPanel::refreshBanner);
    connect(&capabilities, &LocalCapabilities::isInstallingVisionModelChanged, this,
            &ComposerPanel::refreshBanner);
    connect(&m_controller.workspaceSettings(), &WorkspaceSettings::preferencesChanged, this,
            &ComposerPanel::refreshEditor);

    m_panel->setOutlined(composer.isComposerDropTargeted());
    refreshDraft();
    refreshEditor();
    refreshBanner();
    refreshAttachments();
    // Not left to documentSizeChanged, which does not come when setting the draft leaves the
    // document's size as it was, as an empty draft can.
    refreshEditorHeight();
    m_editor->setFocusRequest(composer.composerFocusRequest());
}

bool ComposerPanel::canSend() const
{
    const Composer &composer = m_controller.composer();
    return composerRules::canSend(composer.draft(), composer.mode(),
                                  composer.pendingAttachment().has_value());
}

// The state checks come first, then only the first local file is considered. If a web link, a
// folder and a picture are dropped together, the folder is the first local entry, it is not a
// regular file, and the drop is refused without trying the picture.
bool ComposerPanel::acceptDroppedItems(const QMimeData *data)
{
    if (m_controller.generation().isGenerating())
        return false;
    if (m_controller.composer().mode() != AnswerMode::assistant)
        return false;
    if (!data || !data->hasUrls())
        return false;
    const QList<QUrl> urls = data->urls();
    const auto first = std::find_if(urls.begin(), urls.end(),
                                    [](const QUrl &url) { return url.isLocalFile(); });
    if (first == urls.end())
        return false;
    // Only a regular file (through any links): a pipe or a device would block the reading.
    const QString path = first->toLocalFile();
    if (!QFileInfo(path).isFile())
        return false;
    // Attached after the drop has returned, as the drag source expects a quick answer.
    QTimer::singleShot(0, this,
                       [this, path] { m_controller.composer().attachImportedPhoto(path); });
    // True means taken, not yet attached: whatever happens in attachImportedPhoto() comes too late
    // to change the answer to the drag. The path was copied because the mime data belongs to the
    // drag, and with the panel as the timer's context the call is dropped if the panel is
    // destroyed first.
    return true;
}

// The editor's send key ends here. The rule is asked at that moment, so a blank draft with nothing
// attached does nothing.
void ComposerPanel::submit()
{
    if (canSend())
        m_controller.generation().send();
}

void ComposerPanel::refreshDraft()
{
    const QString &draft = m_controller.composer().draft();
    m_editor->setText(draft);
    // A draft of spaces already hides it.
    m_placeholder->setVisible(draft.isEmpty());
    // The label is in no layout, so nothing else gives it the size of its text.
    m_placeholder->adjustSize();
}

void ComposerPanel::refreshEditor()
{
    m_editor->setEditorEnabled(!m_controller.generation().isGenerating());
    m_editor->setSendKeyBehavior(m_controller.workspaceSettings().preferences().sendKeyBehavior);
    // A request made while an answer ran is served now.
    m_editor->setFocusRequest(m_controller.composer().composerFocusRequest());
}

void ComposerPanel::refreshBanner()
{
    const std::optional<QString> &error = m_controller.generation().errorMessage();
    if (!error) {
        // Hidden, never deleted: its close button's click may still be running.
        m_banner->hide();
        return;
    }
    const composerRules::BannerFlags flags
            = composerRules::bannerFlags(*error, m_controller.composer().mode(),
                                         m_controller.capabilities().capabilityStatuses());
    // The state is replaced as a whole before the banner is shown, so it cannot appear with the
    // buttons of an earlier error.
    m_banner->setState(ErrorRecoveryBanner::State{
            .message = *error,
            .canRetry = m_controller.generation().canRetryLastResponse(),
            .isVisionError = flags.isVisionError,
            .isComputerAssistantDependencyError = flags.isComputerAssistantDependencyError,
            .isInstallingComputerAssistantCapability
            = m_controller.capabilities().isInstallingVisionModel(),
            .showsDiagnostics = flags.showsDiagnostics,
    });
    m_banner->show();
}

void ComposerPanel::refreshAttachments()
{
    const QList<PhotoAttachment> &pending = m_controller.composer().pendingAttachments();
    m_attachments->setAttachments(pending);
    // The column's layout skips a hidden widget, so without attachments the bar leaves no gap
    // above the panel.
    m_attachments->setVisible(!pending.isEmpty());
}

int ComposerPanel::editorMinimumHeightNow() const
{
    // 42 px at the body size of 13 points, more for a larger text; never less than one line.
    const int line = m_editor->fontMetrics().lineSpacing() + editorViewportMargins + 2;
    // With a 13-point font and a line spacing of 16, one line needs 16 + 14 + 2 = 32, so 42 wins;
    // at 26 points the scale is 2 and the first term becomes 84.
    return std::max(qRound(editorMinimumHeight * textScale()), line);
}

int ComposerPanel::editorMaximumHeightNow() const
{
    // Never below the minimum, because refreshEditorHeight() passes both to qBound(), which needs
    // its lower bound not to exceed its upper one.
    return std::max(qRound(editorMaximumHeight * textScale()), editorMinimumHeightNow());
}

qreal ComposerPanel::textScale() const
{
    const QFont font = m_editor->font();
    // pointSizeF() is negative for a font set in pixels; its size is then converted at 96 pixels
    // to 72 points, so 20 px counts as 15 points and gives a scale of about 1.15.
    const qreal points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
    // Text below 13 points keeps a scale of 1, so a small font does not shrink the limits.
    return std::max(1.0, points / 13.0);
}

void ComposerPanel::refreshEditorHeight()
{
    // Grows with its lines between its least and most heights (42 and 108 px at the usual text
    // size); beyond that the editor scrolls.
    const int lines = qMax(1, m_editor->document()->lineCount());
    // With a line spacing of 18, one line gives 34 and is raised to 42, three lines give 70 and
    // are kept, and six give 124 and are cut to 108.
    const int content = lines * m_editor->fontMetrics().lineSpacing() + editorViewportMargins + 2;
    m_editor->setFixedHeight(qBound(editorMinimumHeightNow(), content, editorMaximumHeightNow()));
}

void ComposerPanel::paintEvent(QPaintEvent *)
{
    // The bar material behind the whole band; no line divides it from the conversation.
    QPainter painter(this);
    const ThemeColors &colors = Theme::shared().colors();
    // The window colour goes down first, so that it is what shows through if the material's fill
    // is translucent.
    painter.fillRect(rect(), colors.window);
    painter.fillRect(
            rect(),
            glass::fill(glass::Material::regular, colors, m_accessibility.reduceTransparency()));
}

} // namespace nimbra
