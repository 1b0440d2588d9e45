#pragma once

#include "platform/Errors.h"

#include <QString>

#include <tl/expected.hpp>

namespace nimbra::paths {

// $XDG_DATA_HOME/Nimbra, by default ~/.local/share/Nimbra; the home folder when no data location
// exists.
QString dataFolder();

// The user's private temporary folder: $XDG_RUNTIME_DIR/nimbra, else $TMPDIR (or
// /tmp)/nimbra-<uid>. Created with mode 0700 and checked to be a real folder owned by us, never a
// link. When that one is taken (another user's folder or a link in its place), a folder
// "nimbra-tmp" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), held to the same rules.
tl::expected<QString, FileSystemError> privateTempFolder();

// Our folder in the user's cache folder: $XDG_CACHE_HOME/nimbra, else ~/.cache/nimbra. On disk,
// unlike the temporary folder, which may live in memory. Held to the rules of the temporary folder
// (0700, a real folder owned by us).
tl::expected<QString, FileSystemError> privateCacheFolder();

QString homeFolder();

// The Hugging Face hub's cache as its library finds it: HF_HUB_CACHE, else HF_HOME/hub, else
// ~/.cache/huggingface/hub. An empty variable counts as unset; a leading "~" is the home folder.
QString huggingFaceHubFolder();

} // namespace nimbra::paths
