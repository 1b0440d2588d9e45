#pragma once

#include "platform/RawEnum.h"

#include <QString>

namespace nimbra {

// The sections of the settings window, in the order of its section list. The raw value is also
// the section's identifier; a section is never stored.
enum class SettingsSection {
    general,
    language,
    answers,
    cloudAPI,
    connections,
    memory,
    data,
    about
};

template<>
struct RawValues<SettingsSection> {
    static constexpr std::array cases = {
            std::pair{SettingsSection::general, "general"},
            std::pair{SettingsSection::language, "language"},
            std::pair{SettingsSection::answers, "answers"},
            std::pair{SettingsSection::cloudAPI, "cloudAPI"},
            std::pair{SettingsSection::connections, "connections"},
            std::pair{SettingsSection::memory, "memory"},
            std::pair{SettingsSection::data, "data"},
            std::pair{SettingsSection::about, "about"},
    };
};

namespace settingsSection {
// Shown in the section list and as the header title.
QString title(SettingsSection section);
// The product's symbol name; the icon table maps it to a freedesktop icon.
QString symbolName(SettingsSection section);
} // namespace settingsSection

} // namespace nimbra
