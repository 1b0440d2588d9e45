// Saves workspace states in a loop until it is killed: <folder> <first state number>.
#include "SaveLoopState.h"
#include "storage/WorkspacePersistenceStore.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    nimbra::WorkspacePersistenceStore store(QFile::decodeName(argv[1]));
    const qint64 first = std::atoll(argv[2]);
    for (qint64 n = first;; ++n) {
        if (!store.save(nimbra::test::saveLoopState(n)))
            return 1;
        if (n == first) {
            // Tells the test that one save is complete.
            std::fputs("saved\n", stdout);
            std::fflush(stdout);
        }
    }
}
