#pragma once

#include "assistant/ApplicationCatalog.h"

#include <QString>

#include <optional>

namespace nimbra {

// The computer assistant's operations on this computer. Every outcome of opening an application
// is a fixed sentence for the user; nothing throws.
class LocalIntegrationService {
public:
    LocalIntegrationService() = delete;

    static constexpr qsizetype maximumApplicationNameCharacters = 120;

    // Opens an application given its name or desktop-file id, as typed (by a phone, too). Success
    // sentences, and only they, begin with "已在电脑上打开" and one space.
    static QString openInstalledApplication(const QString &named,
                                            const ApplicationCatalog &catalog
                                            = ApplicationCatalog::system());

    // Nothing when the chat request asks to open no external application; else the sentence of
    // opening a well-known application (only that begins with "已打开") or of
    // openInstalledApplication for the name after the trigger word.
    static std::optional<QString> launchRequestedApplication(const QString &request,
                                                             const ApplicationCatalog &catalog
                                                             = ApplicationCatalog::system());

    // Starts WeChat when it is installed (by its names, then by its desktop id); says nothing
    // either way and does not wait for its window.
    static void openWeChat(const ApplicationCatalog &catalog = ApplicationCatalog::system());

private:
    static bool isExplicitNimbraInternalRequest(const QString &lowerCasedText);
    static std::optional<QString> requestedExternalApplicationName(const QString &request);
};

} // namespace nimbra
