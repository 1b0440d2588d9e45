#include "assistant/AssistantLog.h"
#include "assistant/TextRecognizer.h"

#include <QFile>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>

namespace nimbra {

namespace {

constexpr char languages[] = "chi_sim+eng";

// Interface text is small; the engine reads best when letters are some 20–30 pixels high, so
// pictures of ordinary size are read at twice their size.
constexpr int largestSideToEnlarge = 2000;

// An ideograph, a CJK punctuation mark or a full-width form: between two of these the engine's
// word spaces are not in the text.
bool isCjk(char32_t c)
{
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF)
            || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)
            || (c >= 0xFF00 && c <= 0xFFEF);
}

QString withoutSpacesBetweenCjk(const QString &line)
{
    const QList<uint> scalars = line.toUcs4();
    QString result;
    for (qsizetype i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c == U' ' && i > 0 && isCjk(scalars[i - 1])) {
            qsizetype next = i;
            while (next < scalars.size() && scalars[next] == U' ')
                ++next;
            if (next < scalars.size() && isCjk(scalars[next])) {
                i = next - 1;
                continue;
            }
        }
        result.append(QString::fromUcs4(&c, 1));
    }
    return result;
}

struct Engine {
    tesseract::TessBaseAPI api;
    bool ready = false;
};

// This thread's engine for a data folder, made on first use.
Engine &threadEngine(const QString &dataFolder)
{
    thread_local std::map<QString, std::unique_ptr<Engine>> engines;
    auto &engine = engines[dataFolder];
    if (!engine) {
        engine = std::make_unique<Engine>();
        const QByteArray folder = QFile::encodeName(dataFolder);
        engine->api.SetVariable("debug_file", "/dev/null");
        engine->ready = engine->api.Init(folder.isEmpty() ? nullptr : folder.constData(), languages,
                                         tesseract::OEM_LSTM_ONLY)
                == 0;
        if (engine->ready) {
            // The layout analysis of the automatic mode tears large ideographs apart into
            // fragments; one block, with lines split at wide gaps below, reads windows reliably.
            engine->api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
            engine->api.SetVariable("preserve_interword_spaces", "1");
        }
    }
    return *engine;
}

} // namespace

TesseractTextRecognizer::TesseractTextRecognizer(QString dataFolder)
    : m_dataFolder(std::move(dataFolder))
{ }

tl::expected<QList<TextObservation>, TextRecognitionError> TesseractTextRecognizer::recognize(
        const QImage &image) const
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return QList<TextObservation>{};
    Engine &engine = threadEngine(m_dataFolder);
    if (!engine.ready)
        return tl::unexpected(TextRecognitionError{QStringLiteral("the engine did not start with ")
                                                   + QLatin1StringView(languages)});

    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    if (std::max(gray.width(), gray.height()) <= largestSideToEnlarge)
        gray = gray.scaled(gray.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const double width = gray.width();
    const double height = gray.height();

    // The engine asks for a fixed team of threads; on a busy computer they spin against each
    // other and a reading takes a minute instead of a fraction of a second. Teams that follow the
    // load do not (a setting of the calling thread).
    omp_set_dynamic(1);
    tesseract::TessBaseAPI &api = engine.api;
    api.SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
    api.SetSourceResolution(144);
    if (api.Recognize(nullptr) != 0) {
        api.Clear();
        return tl::unexpected(TextRecognitionError{QStringLiteral("the recognition failed")});
    }

    // The engine makes one line of everything at one height, columns far apart included; such a
    // line is read as separate pieces, each where it starts, as the window shows them.
    QList<TextObservation> observations;
    const std::unique_ptr<tesseract::ResultIterator> words(api.GetIterator());
    if (words && !words->Empty(tesseract::RIL_WORD)) {
        do {
            int lineLeft = 0, lineTop = 0, lineRight = 0, lineBottom = 0;
            if (!words->BoundingBox(tesseract::RIL_TEXTLINE, &lineLeft, &lineTop, &lineRight,
                                    &lineBottom))
                continue;
            const int widestGap = 2 * std::max(1, lineBottom - lineTop);
            // The engine's own spacing for a line read whole; pieces join their words by spaces.
            const std::unique_ptr<char[]> lineText(words->GetUTF8Text(tesseract::RIL_TEXTLINE));
            bool split = false;
            std::optional<int> pieceRight;
            QStringList piece;
            int pieceLeft = 0;
            const auto finishPiece = [&] {
                if (!pieceRight)
                    return;
                observations.append(
                        TextObservation{.bestCandidate = withoutSpacesBetweenCjk(piece.join(u' ')),
                                        .minX = pieceLeft / width,
                                        .midY = 1.0 - (lineTop + lineBottom) / 2.0 / height});
                piece.clear();
                pieceRight.reset();
            };
            do {
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!words->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
                    continue;
                if (pieceRight && left - *pieceRight > widestGap) {
                    split = true;
                    finishPiece();
                }
                if (!pieceRight)
                    pieceLeft = left;
                const std::unique_ptr<char[]> utf8(words->GetUTF8Text(tesseract::RIL_WORD));
                if (utf8)
                    piece.append(QString::fromUtf8(utf8.get()));
                pieceRight = right;
            } while (!words->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)
                     && words->Next(tesseract::RIL_WORD));
            if (!split && lineText) {
                piece = QStringList{QString::fromUtf8(lineText.get())};
                pieceLeft = lineLeft;
            }
            finishPiece();
        } while (words->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return observations;
}

} // namespace nimbra
