/*
 * Collects what the next message is made of: the draft, the pending attachments, and the mode,
 * skill and switches that go with it. Pictures are normalized and attached during the call, while
 * documents are read in a job and join the list in finishDocumentRead. A count of running reads
 * drives isReadingDocumentsChanged, so that a send can wait for them. Failures go to the error
 * line through the showError callback, and imports that succeed clear it, with a narrower rule for
 * documents.
 */
#include "chat/Composer.h"

#include "attachments/DocumentTextExtractor.h"
#include "attachments/PhotoNormalizer.h"
#include "chat/ChatController.h"
#include "attachments/PhotoSessionStore.h"
#include "platform/JobPool.h"
#include "platform/Notify.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace nimbra {

// isGenerating and showError are called without a check, so both must be set. shownError may be
// empty; a later good document read then leaves the error line as it is.
Composer::Composer(std::shared_ptr<const ChatServices> services, std::function<bool()> isGenerating,
                   ErrorReport showError, std::function<std::optional<QString>()> shownError,
                   QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_isGenerating(std::move(isGenerating)),
      m_showError(std::move(showError)),
      m_shownError(std::move(shownError))
{ }

Composer::~Composer() = default;

void Composer::setDraft(const QString &value)
{
    assignAndNotify(this, m_draft, value, &Composer::draftChanged);
}

void Composer::setPendingAttachments(const QList<PhotoAttachment> &value)
{
    assignAndNotify(this, m_pendingAttachments, value, &Composer::pendingAttachmentsChanged);
}

void Composer::setIsComposerDropTargeted(bool value)
{
    assignAndNotify(this, m_isComposerDropTargeted, value,
                    &Composer::isComposerDropTargetedChanged);
}

void Composer::setSelectedSkill(AgentSkill value)
{
    assignAndNotify(this, m_selectedSkill, value, &Composer::selectedSkillChanged);
}

void Composer::setIsWebSearchEnabled(bool value)
{
    assignAndNotify(this, m_isWebSearchEnabled, value, &Composer::isWebSearchEnabledChanged);
}

void Composer::setIsDeepThinkingEnabled(bool value)
{
    assignAndNotify(this, m_isDeepThinkingEnabled, value, &Composer::isDeepThinkingEnabledChanged);
}

// A change asked for while an answer is being generated is dropped. takeMode is the bare
// assignment, without this check, the permission requests or the reset of the switches.
void Composer::setMode(AnswerMode mode)
{
    if (m_isGenerating())
        return;
    takeMode(mode);
    if (mode == AnswerMode::agent) {
        if (m_services->requestComputerPermissions)
            m_services->requestComputerPermissions();
        m_services->requestMicrophoneAccess();
    }
    // Both switches survive a change between assistant and agent only. Any other mode turns them
    // off, and coming back does not turn them on again.
    if (mode != AnswerMode::assistant && mode != AnswerMode::agent) {
        setIsWebSearchEnabled(false);
        setIsDeepThinkingEnabled(false);
    }
}

void Composer::takeMode(AnswerMode mode)
{
    assignAndNotify(this, m_mode, mode, &Composer::modeChanged);
}

std::optional<PhotoAttachment> Composer::pendingAttachment() const
{
    if (m_pendingAttachments.isEmpty())
        return std::nullopt;
    return m_pendingAttachments.first();
}

void Composer::focusComposer()
{
    // A counter rather than a flag: its value differs after each request, so asking twice in a row
    // is still seen as a change.
    ++m_composerFocusRequest;
    emit composerFocusRequestChanged();
}

void Composer::addAttachment(const PhotoAttachment &attachment)
{
    setPendingAttachments(m_pendingAttachments + QList{attachment});
}

void Composer::clear()
{
    setDraft(QString());
    // Only the list is emptied; picture copies stay on disk, unlike in removePendingAttachment.
    setPendingAttachments({});
}

// Returns the failure text, or none on success, and leaves the error line to the caller, so that
// several failures can be gathered into one message.
std::optional<QString> Composer::importPhoto(const QString &path)
{
    const auto normalized = PhotoNormalizer::normalize(path, *m_services->photos);
    if (!normalized)
        return description(normalized.error());
    // The path is the normalized copy's, the name that of the file the user picked. With no
    // document text, the attachment counts as a picture.
    addAttachment(PhotoAttachment{.path = *normalized, .filename = QFileInfo(path).fileName()});
    return std::nullopt;
}

void Composer::attachImportedPhoto(const QString &path)
{
    if (const auto failure = importPhoto(path)) {
        m_showError(QStringLiteral("无法读取这张照片：") + *failure);
        return;
    }
    m_showError(std::nullopt);
}

void Composer::attachImportedPhotos(const QStringList &paths)
{
    // One photo gets the wording for a single failure. An empty list takes the path below, where
    // it attaches nothing and clears the error line.
    if (paths.size() == 1) {
        attachImportedPhoto(paths.first());
        return;
    }
    // Every failure is told: a later success must not pass an earlier failure off as fine.
    QStringList failures;
    // A failure does not end the loop: of three photos with an unreadable second one, the first
    // and third are attached and the message names the second with its reason.
    for (const QString &path : paths) {
        if (const auto failure = importPhoto(path))
            failures.append(QFileInfo(path).fileName() + QStringLiteral("（") + *failure
                            + QStringLiteral("）"));
    }
    if (failures.isEmpty())
        m_showError(std::nullopt);
    else
        m_showError(QStringLiteral("以下照片无法读取：") + failures.join(QStringLiteral("、")));
}

void Composer::choosePhoto()
{
    if (!m_services->panels)
        return;
    m_services->panels->openFiles(
            FilePanels::Request{.prompt = QStringLiteral("选择照片"),
                                .nameFilters
                                = {QStringLiteral("图片 (*.jpg *.jpeg *.png *.heic *.heif *.gif "
                                                  "*.bmp *.tif *.tiff *.webp)")},
                                .multiple = true},
            [guard = QPointer(this)](const QStringList &chosen) {
                // The answer may come after the composer is gone, hence the guard. An empty choice
                // changes nothing, not even the error line.
                if (guard && !chosen.isEmpty())
                    guard->attachImportedPhotos(chosen);
            });
}

void Composer::chooseDocument()
{
    if (!m_services->panels)
        return;
    m_services->panels->openFiles(
            FilePanels::Request{.prompt = QStringLiteral("添加文件"),
                                .nameFilters = {QStringLiteral(
                                        "文档 (*.pdf *.csv *.tsv *.txt *.md *.xlsx *.xls)")},
                                .multiple = true},
            [guard = QPointer(this)](const QStringList &chosen) {
                if (!guard || chosen.isEmpty())
                    return;
                // Checked before the read is counted, so this early return leaves no count that
                // nobody would take back.
                const auto root = guard->m_services->projectRoot();
                if (!root) {
                    guard->m_showError(QStringLiteral("应用缺少项目路径，无法读取文件。"));
                    return;
                }
                // A large PDF or a workbook read through Python takes a while: the window goes on
                // meanwhile, and the documents join the composer when they have been read.
                struct Read {
                    QList<PhotoAttachment> attachments;
                    QStringList failures;
                };
                // The job works on copies of the paths and the root and touches no member of the
                // composer; its results come back through finishDocumentRead.
                auto readAll = [chosen, root = *root](const JobStop &) {
                    Read read;
                    for (const QString &path : chosen) {
                        const QString name = QFileInfo(path).fileName();
                        const auto text = DocumentTextExtractor::extract(path, root);
                        // A document that yields no text is reported like one that cannot be read,
                        // so an attached document always has some text.
                        if (!text || text->isEmpty()) {
                            read.failures.append(name);
                            continue;
                        }
                        read.attachments.append(PhotoAttachment{
                                .path = path, .filename = name, .documentText = *text});
                    }
                    return read;
                };
                Composer *composer = guard;
                // Reads may overlap, and only the first start and the last end are signalled. With
                // two reads the count goes 0, 1, 2, 1, 0, and the signal comes at the first and
                // the last step.
                if (composer->m_documentReads++ == 0)
                    emit composer->isReadingDocumentsChanged();
                whenDone(composer->m_services->jobs->run(std::move(readAll)), composer,
                         [composer](const Read &read) {
                             composer->finishDocumentRead(read.attachments, read.failures);
                         });
            });
}

void Composer::finishDocumentRead(const QList<PhotoAttachment> &attachments,
                                  const QStringList &failures)
{
    // Added to the list as it is now, not as it was when the read began, so attachments added or
    // removed meanwhile stay that way.
    setPendingAttachments(m_pendingAttachments + attachments);
    if (!failures.isEmpty()) {
        // Kept word for word, so that a later read without failures can tell whether the error
        // line still shows this very text.
        m_readFailure = QStringLiteral("以下文件无法读取：") + failures.join(QStringLiteral("、"));
        m_showError(m_readFailure);
    } else if (m_readFailure) {
        // Only an earlier read's own failure goes: an error the reading did not set (a failed
        // answer's, with its retry) stays.
        if (m_shownError && m_shownError() == m_readFailure)
            m_showError(std::nullopt);
        // Forgotten even when another error is on show, so that a later read does not compare
        // against a message that is already settled.
        m_readFailure.reset();
    }
    // Last: a send that waited for the documents finds them attached.
    if (--m_documentReads == 0)
        emit isReadingDocumentsChanged();
}

void Composer::attachCapturedPhoto(const QString &path)
{
    // The file is attached as it is, without the normalizing that imported photos get. Each
    // capture has the same name; the id tells them apart.
    addAttachment(PhotoAttachment{.path = path, .filename = QStringLiteral("拍摄照片.jpg")});
    m_showError(std::nullopt);
}

bool Composer::isInPhotoFolder(const QString &path) const
{
    if (!m_services->photos)
        return false;
    // Resolved, so that neither "..", nor a link, nor a folder named like ours leads outside.
    const QString folder = QFileInfo(m_services->photos->directory()).canonicalFilePath();
    const QString file = QFileInfo(path).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist. Without the folder test, an empty
    // folder would leave the prefix "/", which every absolute path matches. The added slash keeps
    // "/a/photos2/x.jpg" from passing as inside "/a/photos".
    return !folder.isEmpty() && !file.isEmpty() && file.startsWith(folder + u'/');
}

void Composer::removePendingAttachment(const QUuid &id)
{
    // The edit is made on a copy and handed to setPendingAttachments, which takes care of the
    // signal.
    QList<PhotoAttachment> pending = m_pendingAttachments;
    const auto found = std::find_if(pending.begin(), pending.end(),
                                    [&](const PhotoAttachment &a) { return a.id == id; });
    if (found == pending.end())
        return;
    // Only this run's own copies are deleted: a picture from anywhere else is the user's file.
    if (found->isImage() && isInPhotoFolder(found->path))
        QFile::remove(found->path);
    // Erasing invalidates the iterator, so the file is dealt with first. The result of the
    // deletion is not checked: the attachment leaves the list even if its file stays.
    pending.erase(found);
    setPendingAttachments(pending);
}

} // namespace nimbra
