#include "runtime/ModelCapabilityChecker.h"

#include "platform/Paths.h"
#include "support/StandInRuntime.h"
#include "support/TestSupport.h"
#include "voice/LocalSpeechController.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <unistd.h>

using namespace nimbra;
using namespace std::chrono_literals;
using nimbra::test::ScratchHome;
using nimbra::test::StandInRuntime;

namespace {

constexpr auto R = CapabilityReadiness::ready;
constexpr auto U = CapabilityReadiness::unavailable;

// "assistant=ready, reasoning=..." in the capabilities' order, so a mismatch reads well.
QString describe(const CapabilityStatuses &statuses)
{
    QStringList parts;
    for (auto it = statuses.begin(); it != statuses.end(); ++it)
        parts.append(toRaw(it.key()) + u'='
                     + (it.value() == R ? QStringLiteral("ready") : QStringLiteral("unavailable")));
    return parts.join(QStringLiteral(", "));
}

QString describe(const std::array<CapabilityReadiness, 5> &expected)
{
    // Goes through the same map and format as the real result, so equal statuses give equal
    // strings. The enum's numeric value picks the array element, so the columns of the expected
    // arrays must follow the order of LocalCapability.
    CapabilityStatuses statuses;
    for (LocalCapability capability : allCases<LocalCapability>())
        statuses.insert(capability, expected[size_t(capability)]);
    return describe(statuses);
}

void makeExecutable(const QString &path, const QByteArray &script)
{
    // Removing the old file first means the script goes into a new one; writing through a symbolic
    // link would change its target instead.
    QFile::remove(path);
    test::writeAll(path, script);
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The stand-in runtime with everything the five capabilities need: the voice packages as stubs
// in the project folder (the import test runs there) and a placeholder speech model.
class Project {
public:
    Project() : runtime(home)
    {
        // An empty __init__.py is enough for Python to import a folder as a package.
        for (const char *package : {"mlx_audio", "misaki"}) {
            QDir(root()).mkdir(QString::fromLatin1(package));
            test::writeAll(root() + u'/' + QString::fromLatin1(package)
                                   + QStringLiteral("/__init__.py"),
                           "");
        }
        // Follows the layout of the Hugging Face cache: model folder, snapshots, revision. The
        // files hold only placeholder text, yet voice counts as ready with them.
        const QString snapshot = home.filePath(QStringLiteral(".cache/huggingface/hub/")
                                               + LocalSpeechController::modelCacheFolder
                                               + QStringLiteral("/snapshots/0123abc"));
        QDir().mkpath(snapshot);
        test::writeAll(snapshot + QStringLiteral("/config.json"), "{}");
        test::writeAll(snapshot + QStringLiteral("/model.safetensors"), "weights");
    }
    // The variable belongs to the whole test process, so a mode left set would carry over into the
    // next project.
    ~Project() { qunsetenv("NIMBRA_STANDIN_DOCTOR"); }

    QString root() const { return runtime.root(); }
    QString path(const char *relative) const
    {
        return root() + u'/' + QString::fromLatin1(relative);
    }
    void setDoctor(const QByteArray &script) { makeExecutable(path(".venv/bin/nimbra"), script); }
    // Wraps the entry point and the Python so that each run leaves a start and an end line.
    QString logStartsAndEnds()
    {
        const QString log = home.filePath(QStringLiteral("children.log"));
        for (const char *name : {".venv/bin/nimbra", ".venv/bin/python"}) {
            const QString program = path(name);
            QFile::rename(program, program + QStringLiteral(".real"));
            // The wrapper logs its first argument, runs the renamed program with all arguments and
            // logs again. It saves the exit status before the second echo overwrites it and exits
            // with it, so the checker sees the same result as without the wrapper.
            makeExecutable(program,
                           "#!/bin/sh\necho \"start $1\" >> '" + QFile::encodeName(log)
                                   + "'\n\"$0.real\" \"$@\"\nstatus=$?\necho \"end $1\" >> '"
                                   + QFile::encodeName(log) + "'\nexit $status\n");
        }
        return log;
    }
    QStringList doctorFilesLeft() const
    {
        // Hidden files are listed too, so a leftover whose name begins with the prefix is found
        // among the temporary files.
        return QDir(*paths::privateTempFolder())
                .entryList({QStringLiteral("nimbra-doctor-*")}, QDir::Files | QDir::Hidden);
    }

    // Must stay above runtime, which is constructed from it; members are destroyed in reverse, so
    // the folder also outlives the runtime.
    ScratchHome home;
    StandInRuntime runtime;
};

// Our own child processes, running or not yet reaped.
std::set<int> childProcesses()
{
    std::set<int> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // /proc also holds folders that are not processes, such as sys; their names fail to
        // convert and are skipped.
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after its last ")".
        const QByteArray stat
                = test::readAll(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // What follows the name starts with the state at index 0 and the parent's pid at 1: "42
        // (sleep) S 7" gives 7. The size check covers a line too short to have a parent.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid())
            children.insert(pid);
    }
    return children;
}

} // namespace

TEST(CapabilityChecker, ReadinessOfEachCapability)
{
    struct Case {
        const char *name;
        std::function<void(Project &)> arrange;
        std::array<CapabilityReadiness, 5> expected; // assistant, reasoning, vision, voice, native
    };
    const auto doctorMode = [](const char *mode) {
        return [mode](Project &) { qputenv("NIMBRA_STANDIN_DOCTOR", mode); };
    };
    // An answer counts only when the output is a single JSON object whose ready is the boolean
    // true and the exit status is 0. The number 1, the string "true", an array around the object
    // or a log line before it are all refused, and voice and native are not dragged down by that.
    // Without an executable entry point those two fall as well, although their own files are in
    // place.
    const Case cases[] = {
            {"everything in place", [](Project &) {}, {R, R, R, R, R}},
            {"a log line before the answer", doctorMode("log"), {U, U, U, R, R}},
            {"ready is 1", doctorMode("one"), {U, U, U, R, R}},
            {"the probe fails", doctorMode("fail"), {U, U, U, R, R}},
            {"ready but exit status 1",
             [](Project &p) { p.setDoctor("#!/bin/sh\necho '{\"ready\": true}'\nexit 1\n"); },
             {U, U, U, R, R}},
            {"an array",
             [](Project &p) { p.setDoctor("#!/bin/sh\necho '[{\"ready\": true}]'\n"); },
             {U, U, U, R, R}},
            {"ready is the string \"true\"",
             [](Project &p) { p.setDoctor("#!/bin/sh\necho '{\"ready\": \"true\"}'\n"); },
             {U, U, U, R, R}},
            {"the voice packages do not import",
             [](Project &p) { QDir(p.path("misaki")).removeRecursively(); },
             {R, R, R, U, R}},
            {"no speech model on disk",
             [](Project &p) {
                 QDir(p.home.filePath(QStringLiteral(".cache/huggingface"))).removeRecursively();
             },
             {R, R, R, U, R}},
            {"one artifact missing",
             [](Project &p) { QFile::remove(p.path("artifacts/demo/tokenizer.model")); },
             {R, R, R, R, U}},
            {"no executable entry point, everything else in place",
             [](Project &p) {
                 QFile::setPermissions(p.path(".venv/bin/nimbra"), QFileDevice::ReadOwner);
             },
             {U, U, U, U, U}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so damage done by the previous one is gone.
        Project project;
        c.arrange(project);
        const CapabilityStatuses statuses = ModelCapabilityChecker().checkAll(project.root());
        EXPECT_EQ(describe(statuses), describe(c.expected));
        // Checked in the failing cases too: a probe that goes wrong must not leave its temporary
        // file behind.
        EXPECT_EQ(project.doctorFilesLeft(), QStringList());
    }
}

TEST(CapabilityChecker, ProbesRunOneAfterAnotherInOrder)
{
    Project project;
    const QString log = project.logStartsAndEnds();
    EXPECT_EQ(describe(ModelCapabilityChecker().checkAll(project.root())),
              describe({R, R, R, R, R}));
    // Four children leave eight lines. Probes that overlapped would put two start lines together.
    // The last pair is the Python import test, whose first argument is -c.
    EXPECT_EQ(QString::fromUtf8(test::readAll(log)),
              QStringLiteral("start open-doctor\nend open-doctor\nstart math-doctor\n"
                             "end math-doctor\nstart vision-doctor\nend vision-doctor\n"
                             "start -c\nend -c\n"));
}

TEST(CapabilityChecker, MissingEntryPointStartsNoChild)
{
    Project project;
    const QString log = project.logStartsAndEnds();
    // Removed after the wrapping, so the Python wrapper is still in place and would write a line
    // if the import test ran. No log file therefore means that neither program was started.
    QFile::remove(project.path(".venv/bin/nimbra"));
    EXPECT_EQ(describe(ModelCapabilityChecker().checkAll(project.root())),
              describe({U, U, U, U, U}));
    EXPECT_FALSE(QFile::exists(log));
}

TEST(CapabilityChecker, HangingProbeRunsOutOfTimeAndIsReaped)
{
    Project project;
    qputenv("NIMBRA_STANDIN_DOCTOR", "hang");
    // A zombie keeps its entry in /proc, so equal sets before and after show that the timed-out
    // probes were both stopped and reaped.
    const std::set<int> before = childProcesses();
    // The short limit keeps the test quick, as the three probes hang one after another.
    const CapabilityStatuses statuses = ModelCapabilityChecker(500ms).checkAll(project.root());
    EXPECT_EQ(statuses.value(LocalCapability::assistant), U);
    EXPECT_EQ(statuses.value(LocalCapability::reasoning), U);
    EXPECT_EQ(statuses.value(LocalCapability::vision), U);
    // Still ready: running out of time costs a probe its own capability and does not end the whole
    // check.
    EXPECT_EQ(statuses.value(LocalCapability::native), R);
    EXPECT_EQ(childProcesses(), before);
    EXPECT_EQ(project.doctorFilesLeft(), QStringList());
}
