// Tools for the pictures in answers.
#include "chat/ChatController.h"

namespace nimbra { } // namespace nimbra
