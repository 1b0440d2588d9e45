#pragma once

#include "storage/WorkspaceEnums.h"

#include <QMap>
#include <QString>

#include <chrono>

namespace nimbra {

// One readiness per local capability; a check always fills all five.
using CapabilityStatuses = QMap<LocalCapability, CapabilityReadiness>;

// Tells which local capabilities the runtime project can serve now, by running its probe
// subcommands and its Python one after another and by looking for files. Holds no mutable state,
// so two checks may run at the same time.
class ModelCapabilityChecker {
public:
    // A probe child still running after this long counts as unavailable.
    static constexpr std::chrono::milliseconds defaultProbeTimeLimit{60000};

    explicit ModelCapabilityChecker(std::chrono::milliseconds probeTimeLimit
                                    = defaultProbeTimeLimit);

    // Blocks for as long as the probes take; only `ready` and `unavailable` come back.
    CapabilityStatuses checkAll(const QString &projectRoot) const;

private:
    CapabilityReadiness checkDoctor(const QString &executable, const QString &projectRoot,
                                    const QString &command) const;
    CapabilityReadiness checkVoiceRuntime(const QString &projectRoot) const;
    static CapabilityReadiness checkNativeArtifacts(const QString &projectRoot);
    static CapabilityStatuses unavailableStatuses();

    std::chrono::milliseconds m_probeTimeLimit;
};

} // namespace nimbra
