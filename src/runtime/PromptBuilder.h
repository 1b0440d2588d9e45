#pragma once

#include "runtime/ModelTurn.h"
#include "storage/WorkspaceEnums.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace nimbra {

// Every text a model is given besides the user's own words, and the bounds of the history that
// goes with a turn. The local runtime gets the skill's wrapper and the reply-language sentence; a
// cloud provider gets neither.
class PromptBuilder {
public:
    // A source sees at most the newest 12 messages of a history, each cut to 4000 characters
    // (scalars for the local runtime, user-perceived characters for a provider).
    static constexpr qsizetype historyMessages = 12;
    static constexpr qsizetype historyMessageCharacters = 4000;
    // The local runtime's whole history, in scalars.
    static constexpr qsizetype localHistoryCharacters = 16000;

    // One entry of the history a source is given.
    struct HistoryEntry {
        QString role; // "user" or "assistant"
        QString content;
        bool operator==(const HistoryEntry &) const = default;
    };

    // For the local runtime (`local`) or a cloud provider. `preferredLanguages` decide the
    // "system" reply language.
    explicit PromptBuilder(bool local, AgentSkill skill = AgentSkill::automatic,
                           QString responseLanguageCode = QStringLiteral("system"),
                           QStringList preferredLanguages = {});

    // What the turn asks, as the source reads it: the local runtime's in the skill's wrapper. Web
    // search looks this text up.
    QString question(const ModelTurn &turn) const;
    // Whether the turn takes web context: an assistant turn without a picture, with search on.
    static bool wantsWebContext(const ModelTurn &turn);
    // The documents and the web context ahead of the question, then the reply-language sentence
    // for the local runtime.
    QString prompt(const ModelTurn &turn, const std::optional<QString> &webContext = {}) const;
    // The history the source is given: the local runtime's bounded from the newest end within
    // one budget (a long message keeps its end), a provider's as the newest window with each
    // message's beginning kept and the old injected self-introductions left out.
    QList<HistoryEntry> history(const QList<WorkspaceMessage> &messages) const;

    // The user's text as a turn's message: during a voice call it asks for a short answer.
    static QString message(const QString &text, bool voiceCall);
    // The skill's wrapper before the user's task; `automatic` leaves the task unchanged.
    static QString skillPrompt(AgentSkill skill, const QString &task);
    // The sentence that tells the local runtime which language to reply in.
    static QString languageInstruction(const QString &code, const QStringList &preferredLanguages);
    // The text of one attached document as a turn's document context holds it; several are
    // joined by `joinDocuments`.
    static QString attachedDocument(const QString &fileName, const QString &text);
    static QString joinDocuments(const QStringList &documents);
    // What the connection test asks a provider.
    static QString connectionTestPrompt();
    // A stored question with the text of the document it carried, as a history gives it.
    static QString withDocument(const QString &documentText, const QString &question);
    // The memory the user wrote, as the first message of a history.
    static QString memoryNote(const QString &memory);

    static QList<HistoryEntry> localHistory(const QList<WorkspaceMessage> &messages);
    static QList<HistoryEntry> cloudHistory(const QList<WorkspaceMessage> &messages);

private:
    bool m_local;
    AgentSkill m_skill;
    QString m_responseLanguageCode;
    QStringList m_preferredLanguages;
};

} // namespace nimbra
