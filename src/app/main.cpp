/*
 * Prepares the platform before QApplication exists, then launches and runs the shell; a process
 * that cannot claim the instance exits with 0 before launching.
 */
#include "app/shell/AppShell.h"

#include <QApplication>

#include <malloc.h>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("NIMBRA_MMAP"))
        mallopt(M_MMAP_THRESHOLD, qEnvironmentVariableIntValue("NIMBRA_MMAP"));
    nimbra::AppShell::preparePlatform();
    QApplication app(argc, argv);
    nimbra::AppShell shell;
    if (!shell.claimInstance(QCoreApplication::arguments()))
        return 0;
    shell.launch();
    shell.run();
}
