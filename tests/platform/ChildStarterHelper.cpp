// Starts three children running `sleep 600` as the app starts its children: one from the main
// thread, one from a thread that has ended by the time it is announced, and one in a session of its
// own. Prints their pids on one line, then waits to be killed.
#include "platform/Subprocess.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

std::shared_ptr<nimbra::Subprocess> sleeper(bool newSession)
{
    nimbra::Subprocess::Options options;
    options.program = QStringLiteral("/bin/sleep");
    options.arguments = {QStringLiteral("600")};
    options.newSession = newSession;
    auto started = nimbra::Subprocess::start(options);
    return started ? *started : nullptr;
}

} // namespace

int main()
{
    const auto fromMainThread = sleeper(false);
    std::shared_ptr<nimbra::Subprocess> fromEndedThread;
    std::thread([&] { fromEndedThread = sleeper(false); }).join();
    const auto session = sleeper(true);
    if (!fromMainThread || !fromEndedThread || !session)
        return 1;
    std::printf("%d %d %d\n", int(fromMainThread->pid()), int(fromEndedThread->pid()),
                int(session->pid()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
