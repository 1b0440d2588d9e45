#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// What every target defines. A target that needs set-up also defines LLVMFuzzerInitialize.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace nimbra::fuzz {

// Reports a property that did not hold and aborts, so that the fuzzer keeps the input.
[[noreturn]] void propertyFailed(const char *expression, const char *file, int line,
                                 const QString &detail);

// Creates the application object that Qt's networking and threads expect, once.
void ensureApplication(int *argc, char ***argv);

// The fuzz input taken apart: single bytes from its front, then pieces separated by NUL bytes.
class Input {
public:
    Input(const uint8_t *data, size_t size)
        : m_bytes(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)))
    { }

    bool atEnd() const { return m_position >= m_bytes.size(); }
    // The next byte, or 0 past the end.
    quint8 byte() { return atEnd() ? 0 : quint8(m_bytes[m_position++]); }
    // Up to the next NUL byte (which is passed over) or the end.
    QByteArray piece();
    // Everything not taken yet.
    QByteArray rest();

private:
    QByteArray m_bytes;
    qsizetype m_position = 0;
};

// Text from bytes as an outside source would hand it over: UTF-8, bad sequences replaced.
inline QString text(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// A short description of a text for a failure report.
QString excerpt(const QString &text);

} // namespace nimbra::fuzz

#define FUZZ_CHECK(condition, detail) \
    do { \
        if (!(condition)) \
            ::nimbra::fuzz::propertyFailed(#condition, __FILE__, __LINE__, (detail)); \
    } while (false)
