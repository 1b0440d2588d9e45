/*
 * Decides from its arguments alone what the composer allows and how an error is shown; nothing is
 * remembered, so callers ask again whenever the draft, mode, attachments or statuses change.
 */
#include "workspace/ComposerRules.h"

#include "platform/Text.h"

namespace nimbra::composerRules {

bool canSend(const QString &draft, AnswerMode mode, bool hasPendingAttachment)
{
    if (!text::isBlank(draft))
        return true;
    return hasPendingAttachment && (mode == AnswerMode::assistant || mode == AnswerMode::image);
}

qsizetype remainingCharacters(const QString &draft)
{
    return qMax<qsizetype>(0, maximumCharacters - text::scalarCount(draft));
}

bool allowsPictures(AnswerMode mode)
{
    return mode == AnswerMode::assistant || mode == AnswerMode::image || mode == AnswerMode::agent;
}

bool allowsDocuments(AnswerMode mode)
{
    return mode == AnswerMode::assistant || mode == AnswerMode::agent;
}

bool allowsVoiceCall(AnswerMode mode)
{
    return mode != AnswerMode::image;
}

BannerFlags bannerFlags(const QString &message, AnswerMode mode,
                        const QMap<LocalCapability, CapabilityReadiness> &statuses)
{
    const bool vision = message.contains(QStringLiteral("视觉"));
    const bool visionReady = statuses.value(LocalCapability::vision, CapabilityReadiness::checking)
            == CapabilityReadiness::ready;
    // In agent mode, a message containing "视觉" with vision ready gives true, true, false; in
    // assistant mode it gives true, false, false. A message with neither marker gives false,
    // false, true in each mode.
    return BannerFlags{
            .isVisionError = vision,
            .isComputerAssistantDependencyError = mode == AnswerMode::agent
                    && (vision || message.contains(QStringLiteral("电脑助手能力"))),
            .showsDiagnostics = !vision || !visionReady,
    };
}

} // namespace nimbra::composerRules
