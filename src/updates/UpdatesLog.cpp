/*
 * Defines the logging category that the update code writes to.
 */
#include "updates/UpdatesLog.h"

Q_LOGGING_CATEGORY(lcUpdates, "com.orsk.nimbra.updates")
