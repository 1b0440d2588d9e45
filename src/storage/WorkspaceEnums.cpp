/*
 * Maps three workspace enums to fixed strings: Chinese labels, and symbol names in plain ASCII.
 * Each function is one switch with no shared state, so calls may come in any order. The switches
 * have no default case, which lets a compiler with switch warnings point out an enumerator that
 * has no string yet. A value that matches no case reaches the final return and gives a null
 * QString.
 */
#include "storage/WorkspaceEnums.h"

namespace nimbra {

QString agentSkill::title(AgentSkill skill)
{
    switch (skill) {
    case AgentSkill::automatic: return QStringLiteral("自动选择");
    case AgentSkill::openSourceCode: return QStringLiteral("开源代码开发");
    case AgentSkill::webResearch: return QStringLiteral("网页研究");
    case AgentSkill::documents: return QStringLiteral("文档与表格");
    case AgentSkill::imageCreation: return QStringLiteral("图像创作");
    }
    // Reached only by a number outside the enumerators, as a cast can produce:
    // static_cast<AgentSkill>(9) matches none of 0 to 4.
    return {};
}

// Must be extended together with title: a skill added to just one of the two switches would have a
// label without a symbol, or the reverse.
QString agentSkill::symbol(AgentSkill skill)
{
    switch (skill) {
    case AgentSkill::automatic: return QStringLiteral("sparkles");
    case AgentSkill::openSourceCode:
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    case AgentSkill::webResearch: return QStringLiteral("globe");
    case AgentSkill::documents: return QStringLiteral("doc.text.magnifyingglass");
    case AgentSkill::imageCreation: return QStringLiteral("paintbrush.pointed");
    }
    return {};
}

QString localCapability::displayName(LocalCapability capability)
{
    switch (capability) {
    case LocalCapability::assistant: return QStringLiteral("日常回答");
    case LocalCapability::reasoning: return QStringLiteral("算术推理");
    case LocalCapability::vision: return QStringLiteral("照片理解");
    case LocalCapability::voice: return QStringLiteral("本地语音");
    case LocalCapability::native: return QStringLiteral("我们的模型");
    }
    return {};
}

QString localCapability::symbolName(LocalCapability capability)
{
    switch (capability) {
    case LocalCapability::assistant: return QStringLiteral("text.bubble");
    case LocalCapability::reasoning: return QStringLiteral("function");
    case LocalCapability::vision: return QStringLiteral("photo");
    case LocalCapability::voice: return QStringLiteral("waveform");
    case LocalCapability::native: return QStringLiteral("aqi.medium");
    }
    return {};
}

QString capabilityReadiness::displayName(CapabilityReadiness readiness)
{
    switch (readiness) {
    case CapabilityReadiness::checking: return QStringLiteral("正在检查");
    case CapabilityReadiness::ready: return QStringLiteral("已就绪");
    case CapabilityReadiness::unavailable: return QStringLiteral("尚未就绪");
    }
    return {};
}

} // namespace nimbra
