#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

namespace nimbra {

// One event line of the speech worker.
struct SpeechWorkerEvent {
    enum class Kind { ready, complete, error };
    Kind kind = Kind::ready;
    // The request's audio file the event names; absent when the line has no "output".
    std::optional<QString> output;

    bool operator==(const SpeechWorkerEvent &) const = default;
};

// Joins the worker's standard output into lines and reads the events in them. Works on bytes, so a
// character split between two reads is decoded whole once its line is complete; the outcome does
// not depend on how the output was cut into reads.
//
// A line counts only when it is strict UTF-8 holding a JSON object whose member values are all
// strings, with a known "event"; every other line is skipped whole. A line longer than
// `maximumLineBytes` cannot be a real event: it is dropped up to its line feed, so a runaway
// worker never makes the buffer grow without limit.
class SpeechWorkerOutput {
public:
    static constexpr qsizetype maximumLineBytes = 1 << 20;

    // The events of the lines completed by `chunk`, in order.
    QList<SpeechWorkerEvent> consume(QByteArrayView chunk);
    // Forgets an unfinished line (a new worker starts afresh).
    void reset();
    // Bytes of the unfinished last line kept for the next read.
    qsizetype pendingBytes() const { return m_partial.size(); }

    static std::optional<SpeechWorkerEvent> parseLine(QByteArrayView line);

private:
    QByteArray m_partial;
    bool m_discarding = false; // inside an over-long line
};

} // namespace nimbra
