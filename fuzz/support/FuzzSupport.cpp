/*
 * Gives fuzz targets their common ground: ending the process on a broken property, a Qt
 * application object, cutting up the input and quoting text in reports. The calls that take input
 * share one position that moves forward, so their order decides which bytes each one gets.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace nimbra::fuzz {

void propertyFailed(const char *expression, const char *file, int line, const QString &detail)
{
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n%s\n", file, line, expression,
                 detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

void ensureApplication(int *argc, char ***argv)
{
    // QCoreApplication keeps referring to the count and the argument array, so both must outlive
    // this call.
    static int count = 1;
    static char name[] = "nimbra-fuzz";
    static char *arguments[] = {name, nullptr};
    (void)argc;
    (void)argv;
    if (!QCoreApplication::instance())
        new QCoreApplication(count, arguments); // lives as long as the process
}

QByteArray Input::piece()
{
    if (atEnd())
        return {};
    qsizetype end = m_bytes.indexOf('\0', m_position);
    if (end < 0)
        end = m_bytes.size();
    QByteArray result(m_bytes.constData() + m_position, end - m_position);
    // Without a NUL this lands one past the size, which atEnd() still counts as the end.
    m_position = end + 1;
    return result;
}

QByteArray Input::rest()
{
    if (atEnd())
        return {};
    QByteArray result(m_bytes.constData() + m_position, m_bytes.size() - m_position);
    m_position = m_bytes.size();
    return result;
}

QString excerpt(const QString &text)
{
    // Cut before escaping; the number printed last is the uncut length.
    QString shown = text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
    shown.replace(u'\n', QStringLiteral("\\n"));
    return u'"' + shown + QStringLiteral("\" (") + QString::number(text.size()) + u')';
}

} // namespace nimbra::fuzz
