/*
 * Defines the workspace's choice enums and, for six of them, a RawValues table that pairs each
 * enumerator with a fixed text. The preferences in WorkspaceJson.cpp store accent, appearance,
 * default mode and send key as their toRaw text and require all four when reading. Those texts are
 * therefore part of the file format: after a rename, files that hold the old text no longer
 * decode. The functions at the end supply display strings, which are separate from the raw texts.
 */
#pragma once

#include "platform/RawEnum.h"

#include <QString>

namespace nimbra {

// The language does not tie this list to its RawValues table, so a new enumerator needs its own
// pair there too.
enum class AnswerMode { assistant, reasoning, native, image, agent };
enum class AgentSkill { automatic, openSourceCode, webResearch, documents, imageCreation };
enum class AppAppearance { system, light, dark };
enum class SendKeyBehavior { returnKey, commandReturn };
enum class BrandAccent { teal, blue, orange };
enum class LocalCapability { assistant, reasoning, vision, voice, native };
// Has no RawValues table here, unlike the enums above, just display text.
enum class CapabilityReadiness { checking, ready, unavailable };

template<>
struct RawValues<AnswerMode> {
    // The element type is deduced: std::pair turns each literal into a const char *, so texts of
    // different lengths still share one pair type, as std::array needs.
    static constexpr std::array cases = {
            std::pair{AnswerMode::assistant, "assistant"},
            std::pair{AnswerMode::reasoning, "reasoning"},
            std::pair{AnswerMode::native, "native"},
            std::pair{AnswerMode::image, "image"},
            std::pair{AnswerMode::agent, "agent"},
    };
};

template<>
struct RawValues<AgentSkill> {
    static constexpr std::array cases = {
            std::pair{AgentSkill::automatic, "automatic"},
            std::pair{AgentSkill::openSourceCode, "openSourceCode"},
            std::pair{AgentSkill::webResearch, "webResearch"},
            std::pair{AgentSkill::documents, "documents"},
            std::pair{AgentSkill::imageCreation, "imageCreation"},
    };
};

template<>
struct RawValues<AppAppearance> {
    static constexpr std::array cases = {
            std::pair{AppAppearance::system, "system"},
            std::pair{AppAppearance::light, "light"},
            std::pair{AppAppearance::dark, "dark"},
    };
};

template<>
struct RawValues<SendKeyBehavior> {
    static constexpr std::array cases = {
            std::pair{SendKeyBehavior::returnKey, "returnKey"},
            std::pair{SendKeyBehavior::commandReturn, "commandReturn"},
    };
};

template<>
struct RawValues<BrandAccent> {
    static constexpr std::array cases = {
            std::pair{BrandAccent::teal, "teal"},
            std::pair{BrandAccent::blue, "blue"},
            std::pair{BrandAccent::orange, "orange"},
    };
};

template<>
struct RawValues<LocalCapability> {
    // Some texts, such as "native", also stand in the AnswerMode table. The enum type selects the
    // table, so the two never mix.
    static constexpr std::array cases = {
            std::pair{LocalCapability::assistant, "assistant"},
            std::pair{LocalCapability::reasoning, "reasoning"},
            std::pair{LocalCapability::vision, "vision"},
            std::pair{LocalCapability::voice, "voice"},
            std::pair{LocalCapability::native, "native"},
    };
};

namespace agentSkill {
QString title(AgentSkill skill);
QString symbol(AgentSkill skill);
} // namespace agentSkill

namespace localCapability {
QString displayName(LocalCapability capability);
QString symbolName(LocalCapability capability);
} // namespace localCapability

namespace capabilityReadiness {
QString displayName(CapabilityReadiness readiness);
} // namespace capabilityReadiness

} // namespace nimbra
