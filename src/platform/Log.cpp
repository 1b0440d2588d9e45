/*
 * Defines the logging categories under the names by which filter rules select them.
 */
#include "platform/Log.h"

Q_LOGGING_CATEGORY(lcStorage, "com.orsk.nimbra.storage")
Q_LOGGING_CATEGORY(lcRuntime, "com.orsk.nimbra.runtime")
Q_LOGGING_CATEGORY(lcPlatform, "com.orsk.nimbra.platform")
Q_LOGGING_CATEGORY(lcAttachments, "com.orsk.nimbra.attachments")
