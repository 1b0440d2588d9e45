/*
 * Defines the logging category that the assistant's code writes to.
 */
#include "assistant/AssistantLog.h"

Q_LOGGING_CATEGORY(lcAssistant, "com.orsk.nimbra.assistant")
