// The speech worker's standard output, read as the pipe hands it over: however it is cut into
// reads, the same events come out, each the reading of one whole line that is valid JSON, and the
// unfinished line kept between reads never outgrows its bound.
#include "support/FuzzSupport.h"
#include "support/JsonOracle.h"

#include "voice/SpeechWorkerOutput.h"

#include <algorithm>

using namespace nimbra;

namespace {

QList<SpeechWorkerEvent> readInPieces(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    SpeechWorkerOutput output;
    QList<SpeechWorkerEvent> events;
    qsizetype read = 0;
    for (qsizetype cut : cuts) {
        const qsizetype end = std::clamp(cut, read, stream.size());
        events += output.consume(QByteArrayView(stream).sliced(read, end - read));
        read = end;
        FUZZ_CHECK(output.pendingBytes() <= SpeechWorkerOutput::maximumLineBytes,
                   QStringLiteral("the unfinished line outgrew its bound"));
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    // The first bytes give the sizes of the reads, the rest is the output.
    const int pieces = input.byte() % 8;
    QList<qsizetype> cuts;
    qsizetype at = 0;
    for (int i = 0; i < pieces; ++i) {
        at += input.byte();
        cuts.append(at);
    }
    const QByteArray stream = input.rest();
    cuts.append(stream.size());

    const QList<SpeechWorkerEvent> whole = readInPieces(stream, {stream.size()});
    FUZZ_CHECK(readInPieces(stream, cuts) == whole,
               QStringLiteral("the events depend on the reads"));

    // Each event is the reading of one complete line; the unfinished last line gives none.
    QList<SpeechWorkerEvent> expected;
    QList<QByteArray> lines = stream.split('\n');
    lines.removeLast();
    for (const QByteArray &line : lines) {
        if (line.size() > SpeechWorkerOutput::maximumLineBytes)
            continue;
        const auto event = SpeechWorkerOutput::parseLine(line);
        if (!event)
            continue;
        simdjson::dom::parser validator;
        simdjson::dom::element document;
        FUZZ_CHECK(fuzz::isAcceptable(fuzz::judgeJson(line, validator, document)),
                   QStringLiteral("an event read from invalid JSON: ")
                           + fuzz::excerpt(QString::fromUtf8(line)));
        expected.append(*event);
    }
    FUZZ_CHECK(whole == expected, QStringLiteral("the events differ from the lines' readings"));
    return 0;
}
