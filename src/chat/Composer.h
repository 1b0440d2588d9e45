#pragma once

#include "chat/ChatTypes.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace nimbra {

struct ChatServices;

// What the next request is made of: the draft, the pending photos and documents, the answer mode,
// the skill and the web-search and deep-thinking switches; and whether a drag hovers over the
// composer and when it asks for the keyboard focus.
class Composer : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(QList<PhotoAttachment> pendingAttachments READ pendingAttachments NOTIFY
                       pendingAttachmentsChanged)
    Q_PROPERTY(bool isComposerDropTargeted READ isComposerDropTargeted WRITE
                       setIsComposerDropTargeted NOTIFY isComposerDropTargetedChanged)
    Q_PROPERTY(qint64 composerFocusRequest READ composerFocusRequest NOTIFY
                       composerFocusRequestChanged)
    Q_PROPERTY(AnswerMode mode READ mode NOTIFY modeChanged)
    Q_PROPERTY(AgentSkill selectedSkill READ selectedSkill WRITE setSelectedSkill NOTIFY
                       selectedSkillChanged)
    Q_PROPERTY(bool isWebSearchEnabled READ isWebSearchEnabled WRITE setIsWebSearchEnabled NOTIFY
                       isWebSearchEnabledChanged)
    Q_PROPERTY(bool isDeepThinkingEnabled READ isDeepThinkingEnabled WRITE setIsDeepThinkingEnabled
                       NOTIFY isDeepThinkingEnabledChanged)
    Q_PROPERTY(bool isReadingDocuments READ isReadingDocuments NOTIFY isReadingDocumentsChanged)

public:
    // `isGenerating`: whether an answer runs (the mode stays as it is meanwhile). `showError`:
    // where the attachments' failures go; `shownError`: the error line as it is now, so that
    // only a failure of the composer's own is taken back.
    Composer(std::shared_ptr<const ChatServices> services, std::function<bool()> isGenerating,
             ErrorReport showError, std::function<std::optional<QString>()> shownError = {},
             QObject *parent = nullptr);
    ~Composer() override;

    const QString &draft() const { return m_draft; }
    void setDraft(const QString &value);
    const QList<PhotoAttachment> &pendingAttachments() const { return m_pendingAttachments; }
    bool isComposerDropTargeted() const { return m_isComposerDropTargeted; }
    void setIsComposerDropTargeted(bool value);
    qint64 composerFocusRequest() const { return m_composerFocusRequest; }
    AnswerMode mode() const { return m_mode; }
    AgentSkill selectedSkill() const { return m_selectedSkill; }
    void setSelectedSkill(AgentSkill value);
    bool isWebSearchEnabled() const { return m_isWebSearchEnabled; }
    void setIsWebSearchEnabled(bool value);
    bool isDeepThinkingEnabled() const { return m_isDeepThinkingEnabled; }
    void setIsDeepThinkingEnabled(bool value);
    // Whether chosen documents are still being read; they join the attachments when read.
    bool isReadingDocuments() const { return m_documentReads > 0; }

    // Ignored while an answer runs. The agent asks for the computer's and the microphone's
    // permissions; modes other than the assistant and the agent switch both toggles off.
    void setMode(AnswerMode mode);
    std::optional<PhotoAttachment> pendingAttachment() const;
    // A picture the user chose, as this run's own normalised copy.
    void attachImportedPhoto(const QString &path);
    // Several pictures: each failure is named in the one error line, whatever succeeded after.
    void attachImportedPhotos(const QStringList &paths);
    // Asks for pictures and attaches them when the answer comes.
    void choosePhoto();
    // Asks for documents; their text is read in a job, and they join the composer after.
    void chooseDocument();
    void attachCapturedPhoto(const QString &path);
    // A picture's own copy (in this run's photo folder) is deleted with it; any other file stays.
    void removePendingAttachment(const QUuid &id);
    void focusComposer();

    // What the other parts of the chat do to the composer.
    void addAttachment(const PhotoAttachment &attachment);
    // Empties the draft and the attachments (sent, or a conversation entered afresh).
    void clear();
    // The mode without the side effects of a user's choice (the default mode taken).
    void takeMode(AnswerMode mode);

signals:
    void draftChanged();
    void pendingAttachmentsChanged();
    void isComposerDropTargetedChanged();
    void composerFocusRequestChanged();
    void modeChanged();
    void selectedSkillChanged();
    void isWebSearchEnabledChanged();
    void isDeepThinkingEnabledChanged();
    void isReadingDocumentsChanged();

private:
    // Attaches the picture; the failure's description when it cannot.
    std::optional<QString> importPhoto(const QString &path);
    bool isInPhotoFolder(const QString &path) const;
    void setPendingAttachments(const QList<PhotoAttachment> &value);
    void finishDocumentRead(const QList<PhotoAttachment> &attachments, const QStringList &failures);

    std::shared_ptr<const ChatServices> m_services;
    std::function<bool()> m_isGenerating;
    ErrorReport m_showError;
    std::function<std::optional<QString>()> m_shownError;
    // The failure the last document read reported, which a later read may take back.
    std::optional<QString> m_readFailure;
    int m_documentReads = 0;

    QString m_draft;
    QList<PhotoAttachment> m_pendingAttachments;
    bool m_isComposerDropTargeted = false;
    qint64 m_composerFocusRequest = 0;
    AnswerMode m_mode = AnswerMode::assistant;
    AgentSkill m_selectedSkill = AgentSkill::automatic;
    bool m_isWebSearchEnabled = false;
    bool m_isDeepThinkingEnabled = false;
};

} // namespace nimbra
