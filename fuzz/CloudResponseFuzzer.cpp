// Answers of a cloud provider, served by a real HTTP server on 127.0.0.1: whatever the body and the
// status, an answer is trimmed and not empty, and a provider's error message is one short line
// that never holds the API key.
#include "support/FuzzSupport.h"
#include "support/LoopbackHttpServer.h"

#include "platform/Text.h"
#include "runtime/CloudModelClient.h"

using namespace nimbra;

namespace {

fuzz::LoopbackHttpServer *server = nullptr;
CloudModelClient *client = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::ensureApplication(argc, argv);
    server = new fuzz::LoopbackHttpServer;
    CloudModelClient::Options options;
    options.endpoints = [](CloudAIProvider) {
        return std::optional(server->url(QStringLiteral("/v1/chat/completions")));
    };
    options.idleTimeoutMs = 60000;
    client = new CloudModelClient(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    const quint8 first = input.byte();
    // Mostly successes; otherwise a rejection with its own status.
    const int statuses[] = {200, 200, 200, 201, 400, 401, 429, 500};
    const int status = statuses[first % 8];
    // The key is part of the input, so that a message can quote it in any form.
    const QString key = QStringLiteral("sk-") + fuzz::text(input.piece()).left(40);
    server->setResponse(status, "application/json", input.rest());

    const auto answer = client->run(CloudAIProvider::deepSeek, key, QStringLiteral("model"),
                                    QStringLiteral("question"), std::nullopt, {}, false);
    if (answer) {
        FUZZ_CHECK(!answer->isEmpty() && text::trimmed(*answer) == *answer,
                   QStringLiteral("an answer that is empty or not trimmed"));
        return 0;
    }
    const CloudModelError &error = answer.error();
    FUZZ_CHECK(!error.errorDescription().isEmpty(), QStringLiteral("an error without a text"));
    if (error.providerMessage) {
        const QString &message = *error.providerMessage;
        const QString trimmedKey = text::trimmed(key);
        FUZZ_CHECK(!message.contains(u'\n'), QStringLiteral("a message of several lines"));
        FUZZ_CHECK(trimmedKey.isEmpty() || !message.contains(trimmedKey),
                   QStringLiteral("the key in a message: ") + fuzz::excerpt(message));
        FUZZ_CHECK(text::graphemeCount(message) <= 240, QStringLiteral("a message too long"));
    }
    return 0;
}
