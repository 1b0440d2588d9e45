#include "storage/WorkspacePersistenceStore.h"

#include "platform/FileOps.h"
#include "platform/Log.h"
#include "platform/Memory.h"
#include "storage/WorkspaceJson.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace nimbra {

namespace {

// Copies a regular file to a new file (mode 0600) and syncs it.
files::Result copyFile(const QString &from, const QString &to)
{
    files::UniqueFd source(::open(QFile::encodeName(from).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source)
        return tl::unexpected(fileSystemError("open", from, errno));
    auto target = files::createExclusive(to, 0600);
    if (!target)
        return tl::unexpected(target.error());
    auto failed = [&](const char *operation, const QString &path, int code) {
        ::unlink(QFile::encodeName(to).constData());
        return tl::unexpected(fileSystemError(operation, path, code));
    };
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed("read", from, errno);
        if (got == 0)
            break;
        if (auto written = files::writeAll(target->fd.get(), block.data(), got, to); !written) {
            ::unlink(QFile::encodeName(to).constData());
            return written;
        }
    }
    if (::fsync(target->fd.get()) != 0)
        return failed("fsync", to, errno);
    return {};
}

} // namespace

WorkspacePersistenceStore::WorkspacePersistenceStore(const QString &directory,
                                                     SaveStepObserver observer)
    : m_directory(directory),
      m_statePath(directory + QStringLiteral("/workspace-state-v1.json")),
      m_legacyStore(directory),
      m_observer(std::move(observer))
{ }

tl::expected<std::optional<WorkspaceState>, StoreError> WorkspacePersistenceStore::load()
{
    if (files::itemExists(m_statePath)) {
        auto state = loadWorkspaceFile();
        releaseFreeMemorySoon(); // the decoder's buffers, as large as the file
        {
            // A file that loads again is an ordinary one; only the last load's verdict counts.
            std::lock_guard lock(m_mutex);
            m_unreadableFilePending = !state;
        }
        if (!state)
            return tl::unexpected(state.error());
        return std::optional<WorkspaceState>(std::move(*state));
    }
    {
        std::lock_guard lock(m_mutex);
        m_unreadableFilePending = false;
    }
    auto legacy = m_legacyStore.load();
    if (!legacy)
        return tl::unexpected(legacy.error());
    if (!*legacy)
        return std::optional<WorkspaceState>{};
    WorkspaceState migrated = migratedState(**legacy);
    if (auto saved = save(migrated); !saved)
        return tl::unexpected(saved.error());
    return std::optional<WorkspaceState>(std::move(migrated));
}

tl::expected<WorkspaceState, StoreError> WorkspacePersistenceStore::loadWorkspaceFile() const
{
    const auto size = files::fileSize(m_statePath);
    if (!size)
        return tl::unexpected(StoreError(size.error()));
    if (*size > maximumFileBytes)
        return tl::unexpected(StoreError(WorkspacePersistenceError::fileTooLarge));
    // Mapped rather than read: the parser needs its read-ahead padding, and a 64 MiB copy is
    // slower than the decoding itself.
    const auto file = files::MappedFile::open(m_statePath, json::readAheadPadding);
    if (!file)
        return tl::unexpected(StoreError(file.error()));
    auto state = decodeWorkspaceState(QByteArrayView((*file)->data(), (*file)->size()),
                                      (*file)->capacity());
    if (!state)
        return tl::unexpected(StoreError(state.error()));
    if (state->version != 1)
        return tl::unexpected(StoreError(WorkspacePersistenceError::unsupportedVersion));
    return normalized(*state);
}

tl::expected<SaveOutcome, StoreError> WorkspacePersistenceStore::save(const WorkspaceState &state)
{
    const WorkspaceState normalizedState = normalized(state);
    if (auto folder = files::ensureFolder(m_directory, 0700); !folder)
        return tl::unexpected(StoreError(folder.error()));
    removeLeftoverTemporaries();
    // The JSON goes to the temporary file in pieces as it is produced: a full-size buffer would
    // cost as much as the encoding itself.
    bool tooLarge = false;
    std::optional<FileSystemError> writeError;
    std::optional<QString> keptAside;
    const auto observe = [&](SaveStep step) -> files::Result {
        return m_observer ? m_observer(step) : files::Result{};
    };
    auto written = files::atomicWrite(m_statePath, 0600, [&](int fd) -> files::Result {
        qint64 total = 0;
        json::JsonWriter writer([&](const char *data, qsizetype size) {
            total += size;
            if (total > maximumFileBytes) {
                tooLarge = true;
                return false;
            }
            auto piece = files::writeAll(fd, data, size, m_statePath);
            if (!piece) {
                writeError = piece.error();
                return false;
            }
            // Start writing this piece to disk now, so that the final fsync waits only for the
            // last one instead of the whole file.
            ::sync_file_range(fd, total - size, size, SYNC_FILE_RANGE_WRITE);
            return true;
        });
        writeJson(writer, normalizedState);
        if (!writer.finish())
            return tl::unexpected(
                    writeError.value_or(fileSystemError("write", m_statePath, EFBIG)));
        if (auto step = observe(SaveStep::contentWritten); !step)
            return step;
        // With the new content complete, an unreadable file gets a second name that keeps its
        // bytes once the new file replaces it. It keeps the workspace name until then.
        auto aside = linkUnreadableFileAside();
        if (!aside)
            return tl::unexpected(aside.error());
        keptAside = *aside;
        if (keptAside)
            return observe(SaveStep::unreadableFileKeptAside);
        return {};
    });
    if (!written && keptAside) {
        // The unreadable file is still the workspace file; the next save keeps it aside.
        ::unlink(QFile::encodeName(*keptAside).constData());
        keptAside.reset();
    }
    if (tooLarge)
        return tl::unexpected(StoreError(WorkspacePersistenceError::fileTooLarge));
    if (!written)
        return tl::unexpected(StoreError(written.error()));
    if (keptAside) {
        std::lock_guard lock(m_mutex);
        m_unreadableFilePending = false;
        qCWarning(lcStorage) << "kept the unreadable workspace file aside as" << *keptAside;
    }
    return SaveOutcome{.unreadableFileKeptAs = keptAside};
}

// A save killed between creating its temporary file and the rename leaves that file behind. Only
// this store writes temporaries of this name and its saves never overlap, so the first save of a
// run may remove what earlier runs left.
void WorkspacePersistenceStore::removeLeftoverTemporaries()
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_leftoversRemoved, true))
            return;
    }
    // The name files::atomicWrite gives its temporary: ".<name>.XXXXXX".
    const QString pattern = u'.' + QFileInfo(m_statePath).fileName() + QStringLiteral(".??????");
    const QDir folder(m_directory);
    const QStringList leftovers = folder.entryList(
            {pattern}, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : leftovers) {
        if (::unlink(QFile::encodeName(folder.filePath(name)).constData()) == 0)
            qCInfo(lcStorage) << "removed a temporary file left by an interrupted save";
    }
}

tl::expected<std::optional<QString>, FileSystemError> WorkspacePersistenceStore::
        linkUnreadableFileAside()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_unreadableFilePending)
            return std::nullopt;
    }
    if (!files::linkOrItemExists(m_statePath)) {
        std::lock_guard lock(m_mutex);
        m_unreadableFilePending = false;
        return std::nullopt;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QByteArray from = QFile::encodeName(m_statePath);
    for (int attempt = 1;; ++attempt) {
        QString aside = m_directory + QStringLiteral("/workspace-state-v1.unreadable-") + stamp;
        if (attempt > 1)
            aside += u'-' + QString::number(attempt);
        aside += QStringLiteral(".json");
        const QByteArray to = QFile::encodeName(aside);
        // A second name for the same file (a link itself, never what it points to).
        if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 0) == 0) {
            // Owner-only, without following a link that stood in the file's place.
            if (files::UniqueFd fd(
                        ::open(to.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                fd)
                ::fchmod(fd.get(), 0600);
            return std::optional<QString>(aside);
        }
        const int code = errno;
        if (code == EEXIST && attempt < 100)
            continue;
        // A file system without hard links: the bytes are copied instead.
        if (code == EPERM || code == EOPNOTSUPP || code == EMLINK) {
            if (auto copied = copyFile(m_statePath, aside); !copied)
                return tl::unexpected(copied.error());
            return std::optional<QString>(aside);
        }
        return tl::unexpected(fileSystemError("link", m_statePath, code));
    }
}

tl::expected<WorkspaceState, StoreError> WorkspacePersistenceStore::decodeImport(
        QByteArrayView bytes)
{
    if (bytes.size() > maximumFileBytes)
        return tl::unexpected(StoreError(WorkspacePersistenceError::fileTooLarge));
    auto state = decodeWorkspaceState(bytes);
    if (!state)
        return tl::unexpected(StoreError(state.error()));
    if (state->version != 1)
        return tl::unexpected(StoreError(WorkspacePersistenceError::unsupportedVersion));
    return normalized(*state);
}

WorkspaceState WorkspacePersistenceStore::migratedState(const PersistedChatState &legacy)
{
    const Date now = codec::now();
    ConversationThread conversation{
            .id = codec::newUuid(),
            .title = ConversationThread::defaultTitle(),
            .createdAt = now,
            .updatedAt = now,
            .messages = {},
    };
    std::optional<QString> firstUserText;
    for (qsizetype i = 0; i < legacy.messages.size(); ++i) {
        const auto &message = legacy.messages[i];
        const auto role = message.role == PersistedChatMessage::Role::user
                ? WorkspaceMessage::Role::user
                : WorkspaceMessage::Role::assistant;
        if (role == WorkspaceMessage::Role::user && !firstUserText)
            firstUserText = message.text;
        conversation.messages.append(WorkspaceMessage{.id = codec::newUuid(),
                                                      .role = role,
                                                      .text = message.text,
                                                      .createdAt = now + double(i)});
    }
    conversation.title = ConversationThread::suggestedTitle(firstUserText.value_or(QString()));
    return WorkspaceState{
            .version = 1,
            .conversations = {conversation},
            .selectedConversationID = conversation.id,
            .memoryEnabled = legacy.memoryEnabled,
            .customMemory = legacy.customMemory,
            .preferences = WorkspacePreferences::defaults(),
    };
}

} // namespace nimbra
