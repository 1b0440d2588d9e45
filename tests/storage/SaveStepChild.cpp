// Loads the workspace in <folder>, then saves state 7 of the save loop and kills itself with
// SIGKILL when the save reaches <step> ("contentWritten" or "unreadableFileKeptAside").
#include "SaveLoopState.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QFile>

#include <csignal>

int main(int argc, char **argv)
{
    using nimbra::SaveStep;
    if (argc != 3)
        return 2;
    const QByteArray wanted = argv[2];
    const SaveStep step = wanted == "contentWritten" ? SaveStep::contentWritten
                                                     : SaveStep::unreadableFileKeptAside;
    nimbra::WorkspacePersistenceStore store(QFile::decodeName(argv[1]), [&](SaveStep reached) {
        if (reached == step)
            std::raise(SIGKILL);
        return nimbra::files::Result{};
    });
    if (store.load())
        return 3; // the test gives it an unreadable file
    (void)store.save(nimbra::test::saveLoopState(7));
    return 1;
}
