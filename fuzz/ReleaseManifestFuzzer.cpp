// The release manifest from the update feed: a manifest read is valid JSON whose eleven keys hold
// what was read (as an independent parser sees them), it writes and reads back as itself, and one
// accepted names an https installer of this platform.
#include "support/FuzzSupport.h"
#include "support/JsonOracle.h"

#include "platform/Text.h"
#include "updates/AppRelease.h"

#include <set>
#include <string_view>

using namespace nimbra;

namespace {

// The validator hands over valid UTF-8; a leading U+FEFF in a string is part of it.
QString fromView(std::string_view text)
{
    return text::decodeUtf8Strict(QByteArrayView(text.data(), qsizetype(text.size())))
            .value_or(QString());
}

// Checks the decoded release against the validator's reading of the object, where every key is
// given once (a key given twice is left to the reader).
void compareWithValidator(const AppRelease &release, simdjson::dom::element document)
{
    simdjson::dom::object object;
    FUZZ_CHECK(!document.get_object().get(object), QStringLiteral("a manifest that is no object"));
    std::set<std::string_view> keys;
    for (auto field : object) {
        if (!keys.insert(field.key).second)
            return;
    }
    const auto text = [&](const char *key) {
        std::string_view value;
        FUZZ_CHECK(!object[key].get_string().get(value),
                   QStringLiteral("not a string: ") + QString::fromLatin1(key));
        return fromView(value);
    };
    FUZZ_CHECK(text("platform") == release.platform, QStringLiteral("platform"));
    FUZZ_CHECK(text("version") == release.version, QStringLiteral("version"));
    FUZZ_CHECK(text("minimumSystem") == release.minimumSystem, QStringLiteral("minimumSystem"));
    FUZZ_CHECK(text("title") == release.title, QStringLiteral("title"));
    FUZZ_CHECK(text("notes") == release.notes, QStringLiteral("notes"));
    FUZZ_CHECK(text("downloadURL") == release.downloadURL, QStringLiteral("downloadURL"));
    FUZZ_CHECK(text("publishedAt") == release.publishedAt, QStringLiteral("publishedAt"));
    FUZZ_CHECK(
            text("sha256").compare(QString::fromLatin1(release.sha256.toHex()), Qt::CaseInsensitive)
                    == 0,
            QStringLiteral("sha256"));
    bool mandatory = false;
    FUZZ_CHECK(!object["mandatory"].get_bool().get(mandatory) && mandatory == release.mandatory,
               QStringLiteral("mandatory"));
    for (const auto &[key, value] :
         {std::pair{"schemaVersion", release.schemaVersion}, std::pair{"build", release.build}}) {
        double number = 0;
        FUZZ_CHECK(!object[key].get_double().get(number) && number == double(value),
                   QStringLiteral("not the number read: ") + QString::fromLatin1(key));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto release = AppRelease::decode(bytes);
    if (!release)
        return 0;

    // The validator takes no byte-order mark, which the reader passes over.
    const QByteArrayView body = bytes.startsWith("\xEF\xBB\xBF") ? bytes.sliced(3) : bytes;
    simdjson::dom::parser validator;
    simdjson::dom::element document;
    const fuzz::JsonVerdict verdict = fuzz::judgeJson(body, validator, document);
    FUZZ_CHECK(fuzz::isAcceptable(verdict), QStringLiteral("a manifest read from invalid JSON"));
    if (verdict == fuzz::JsonVerdict::valid)
        compareWithValidator(*release, document);

    const auto again = AppRelease::decode(release->encode());
    FUZZ_CHECK(again && *again == *release,
               QStringLiteral("a manifest did not read back: ") + fuzz::excerpt(release->title));
    FUZZ_CHECK(release->id() == release->platform + u'-' + QString::number(release->build),
               QStringLiteral("an identity not made of platform and build"));
    if (release->isAcceptable()) {
        FUZZ_CHECK(release->schemaVersion == 1 && release->platform == AppRelease::thisPlatform()
                           && release->downloadURL.startsWith(u"https:"),
                   QStringLiteral("accepted against the rules: ")
                           + fuzz::excerpt(release->downloadURL));
    }
    return 0;
}
