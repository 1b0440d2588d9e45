#pragma once

#include "storage/WorkspaceEnums.h"

#include <QMap>
#include <QString>

namespace nimbra {

// The composer's decisions, apart from any widget so that they read as tables: whether the draft
// may be sent, what the counter says, and how the error banner classifies an error text.
namespace composerRules {

// Unicode scalars a message may hold, and the remainder under which the counter shows.
inline constexpr qsizetype maximumCharacters = 4000;
inline constexpr qsizetype counterThreshold = 500;

// A non-blank draft, else a pending attachment in the assistant or image mode. Whether an answer
// runs is not part of it: the editor is read-only then, and a send refuses to start a second one.
bool canSend(const QString &draft, AnswerMode mode, bool hasPendingAttachment);

// 4000 minus the draft's scalars, never below 0.
qsizetype remainingCharacters(const QString &draft);

// Which controls the controls row enables while no answer runs.
bool allowsPictures(AnswerMode mode); // camera and photo
bool allowsDocuments(AnswerMode mode); // document, web search and deep thinking
bool allowsVoiceCall(AnswerMode mode);

struct BannerFlags {
    bool isVisionError = false;
    bool isComputerAssistantDependencyError = false;
    bool showsDiagnostics = false;
    bool operator==(const BannerFlags &) const = default;
};

// "视觉" marks a photo-understanding error in every mode; the dependency group belongs to the
// agent; a vision error hides the diagnostics once the vision capability is ready (no entry is
// not ready).
BannerFlags bannerFlags(const QString &message, AnswerMode mode,
                        const QMap<LocalCapability, CapabilityReadiness> &statuses);

} // namespace composerRules
} // namespace nimbra
