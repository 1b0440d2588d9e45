#pragma once

#include <functional>

namespace nimbra::background {

// Runs a blocking job on a thread of its own (answers, installs and probes may each block for
// minutes, so they must not wait for a shared pool). Results go back with mainDispatcher::post.
void run(std::function<void()> job);

// Jobs started and not yet ended (tests wait for none before tearing down what the jobs use).
int activeJobs();

} // namespace nimbra::background
