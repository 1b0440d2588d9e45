// Backups: export and import of conversations.
#include "chat/ChatController.h"

namespace nimbra { } // namespace nimbra
