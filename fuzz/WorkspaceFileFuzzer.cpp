// The workspace file and JSON backups: whatever the bytes, reading with one thread and with several
// gives the same verdict and the same workspace; what is read is valid JSON; and what is read
// writes and reads back unchanged.
#include "support/FuzzSupport.h"
#include "support/JsonOracle.h"

#include "storage/WorkspaceJson.h"
#include "storage/WorkspacePersistenceStore.h"

using namespace nimbra;

namespace {

QString verdict(const tl::expected<WorkspaceState, DecodingError> &result)
{
    return result ? QStringLiteral("read") : result.error().reason;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto single = decodeWorkspaceState(bytes, 0, 1);
    for (int threads : {2, 3}) {
        const auto parted = decodeWorkspaceState(bytes, 0, threads);
        FUZZ_CHECK(verdict(parted) == verdict(single),
                   verdict(single) + QStringLiteral(" / ") + verdict(parted));
        FUZZ_CHECK(!single || *parted == *single, QStringLiteral("different workspaces"));
    }

    // Importing is the same reading plus checks of its own; it never fails differently.
    const auto imported = WorkspacePersistenceStore::decodeImport(bytes);
    FUZZ_CHECK(bool(imported) == (single && single->version == 1),
               QStringLiteral("import disagrees with the reader"));
    if (!single)
        return 0;

    simdjson::dom::parser validator;
    simdjson::dom::element document;
    FUZZ_CHECK(fuzz::isAcceptable(fuzz::judgeJson(bytes, validator, document)),
               QStringLiteral("accepted JSON that is not valid"));

    const QByteArray written = encodeJson(*single);
    const auto back = decodeWorkspaceState(written);
    FUZZ_CHECK(back, QStringLiteral("the written form does not read: ") + verdict(back));
    FUZZ_CHECK(*back == *single, QStringLiteral("the round trip changed the workspace"));
    FUZZ_CHECK(encodeJson(*back) == written, QStringLiteral("the written form is not stable"));

    if (imported) {
        const WorkspaceState again = WorkspacePersistenceStore::normalized(*imported);
        FUZZ_CHECK(again.conversations.size() == imported->conversations.size()
                           && again.selectedConversationID == imported->selectedConversationID,
                   QStringLiteral("normalising twice changed the conversations"));
    }
    return 0;
}
