#pragma once

#include <QLoggingCategory>

// The computer assistant's log. Never the text of a window, a clipboard or a message.
Q_DECLARE_LOGGING_CATEGORY(lcAssistant)
