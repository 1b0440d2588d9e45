#pragma once

#include <QLoggingCategory>

// One category per area under com.orsk.nimbra. Never log a secret, token, password or message text.
Q_DECLARE_LOGGING_CATEGORY(lcStorage)
Q_DECLARE_LOGGING_CATEGORY(lcRuntime)
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
Q_DECLARE_LOGGING_CATEGORY(lcAttachments)
