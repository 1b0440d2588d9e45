#pragma once

namespace nimbra {

// Hands the allocator's free pages back to the system a moment after large transient work
// (decoding the workspace, a synchronisation) has ended, once the event loop has also released
// what it held of it: glibc would otherwise keep tens of megabytes of free heap for good. Calls
// close together make one release.
void releaseFreeMemorySoon();

} // namespace nimbra
