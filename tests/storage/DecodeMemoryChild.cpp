// Decodes the workspace file <path> with <threads> threads and prints how far the decoding raised
// the process's peak resident memory, in bytes.
#include "platform/FileOps.h"
#include "storage/WorkspaceJson.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// VmHWM or VmRSS of this process, in bytes.
long long statusBytes(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atoll(line.c_str() + prefix.size()) * 1024;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const auto file = nimbra::files::MappedFile::open(QFile::decodeName(argv[1]),
                                                      nimbra::json::readAheadPadding);
    if (!file)
        return 3;
    // The file's pages are in memory before the measurement starts, as after a load's mapping.
    volatile char sink = 0;
    for (qsizetype i = 0; i < (*file)->size(); i += 4096)
        sink = sink + (*file)->data()[i];
    // Resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = statusBytes("VmRSS");
    const auto decoded
            = nimbra::decodeWorkspaceState(QByteArrayView((*file)->data(), (*file)->size()),
                                           (*file)->capacity(), std::atoi(argv[2]));
    const long long peak = statusBytes("VmHWM");
    if (!decoded)
        return 4;
    std::printf("%lld\n", peak - before);
    return 0;
}
