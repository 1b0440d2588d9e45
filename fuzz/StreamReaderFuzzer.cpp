// The local runtime's stream of JSON lines, read while the child writes it: however the writes are
// cut into reads, the text, the visible text and the completed reply come out the same, and the
// visible text is the one computed from the whole text at once.
#include "support/FuzzSupport.h"

#include "runtime/ModelRunner.h"

#include <sys/mman.h>
#include <unistd.h>

using namespace nimbra;

namespace {

struct Outcome {
    StreamState state;
    int updates = 0;
    QString lastUpdate;
};

// Appends the stream to a file piece by piece and reads after each piece, as the runner does.
Outcome readInPieces(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    Outcome outcome;
    const int fd = ::memfd_create("stream", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, QStringLiteral("no memory file"));
    const std::function<void(const QString &)> onUpdate = [&](const QString &visible) {
        ++outcome.updates;
        outcome.lastUpdate = visible;
    };
    qsizetype written = 0;
    for (qsizetype cut : cuts) {
        const qsizetype end = std::min(cut, stream.size());
        if (end > written) {
            FUZZ_CHECK(::pwrite(fd, stream.constData() + written, size_t(end - written),
                                off_t(written))
                               == ssize_t(end - written),
                       QStringLiteral("write failed"));
            written = end;
        }
        ModelRunner::consumeStreamOutput(fd, outcome.state, onUpdate);
    }
    ::close(fd);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    // The first bytes give the sizes of the pieces, the rest is the stream.
    const int pieces = input.byte() % 8;
    QList<qsizetype> steps;
    for (int i = 0; i < pieces; ++i)
        steps.append(input.byte());
    const QByteArray stream = input.rest();
    QList<qsizetype> cuts;
    qsizetype at = 0;
    for (qsizetype step : steps) {
        at += step;
        cuts.append(at);
    }
    cuts.append(stream.size());

    const Outcome whole = readInPieces(stream, {stream.size()});
    const Outcome cut = readInPieces(stream, cuts);
    FUZZ_CHECK(cut.state.rawText == whole.state.rawText,
               QStringLiteral("the text depends on the reads: ") + fuzz::excerpt(cut.state.rawText)
                       + QStringLiteral(" / ") + fuzz::excerpt(whole.state.rawText));
    FUZZ_CHECK(cut.state.visible.visible() == whole.state.visible.visible(),
               QStringLiteral("the visible text depends on the reads"));
    FUZZ_CHECK(cut.state.completedReply == whole.state.completedReply,
               QStringLiteral("the completed reply depends on the reads"));
    FUZZ_CHECK(cut.state.buffer == whole.state.buffer
                       && cut.state.partialCharacter == whole.state.partialCharacter,
               QStringLiteral("the unfinished line depends on the reads"));
    FUZZ_CHECK(whole.state.visible.visible()
                       == ModelRunner::visibleThinkingText(whole.state.rawText),
               QStringLiteral("the visible text differs from the one computed at once"));
    FUZZ_CHECK(cut.updates == 0 || cut.lastUpdate == cut.state.visible.visible(),
               QStringLiteral("the last update is not the visible text"));
    return 0;
}
