/*
 * Plays a camera whose answers the test decides. FakeCamera is the test's side and FakeBackend the
 * side handed to the code under test; both share one State, guarded by its mutex. Session calls
 * are recorded and answered from the script, while access and photo requests are queued until the
 * test answers them. Callbacks run on short-lived threads and never under the mutex, since they
 * may call back into the backend.
 */
#include "FakeCamera.h"

#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace nimbra::test {

// Owned jointly by the camera and its backend, so either may be destroyed first.
struct FakeCamera::State {
    explicit State(Script s) : script(std::move(s)) { }

    // Constant, and therefore read without the mutex.
    const Script script;
    mutable std::mutex mutex;
    std::condition_variable gate;
    bool held = false;
    SerialQueue *queue = nullptr; // while the backend lives
    QStringList calls;
    bool onMain = false;
    bool running = false;
    QVideoSink *sink = nullptr;
    int bindings = 0;
    std::function<void(const QString &)> stopHandler;
    std::deque<std::function<void(bool)>> answers;
    std::deque<std::function<void(CameraPhoto)>> captures;

    // Takes the mutex itself, so a caller must not hold it yet. Once set, onMain stays set: one
    // call on the main thread is enough.
    void record(const QString &call)
    {
        std::lock_guard lock(mutex);
        calls.append(call);
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onMain = true;
    }
};

namespace {

class FakeBackend final : public CameraBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeCamera::State> state)
        : m_state(std::move(state)), m_queue(std::make_unique<SerialQueue>())
    {
        std::lock_guard lock(m_state->mutex);
        m_state->queue = m_queue.get();
    }

    // The order matters. Opening the gate first lets a job parked by hold() finish; otherwise the
    // queue could not run to its end. The queue is ended outside the lock because its remaining
    // jobs need the mutex. Requests still open are dropped unanswered.
    ~FakeBackend() override
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->queue = nullptr;
            m_state->held = false;
            m_state->stopHandler = nullptr;
            m_state->answers.clear();
            m_state->captures.clear();
        }
        m_state->gate.notify_all();
        m_queue.reset(); // runs what is still queued, then ends
    }

    CameraAuthorization authorizationStatus() override { return m_state->script.authorization; }

    // Only stores the answer; it is called when the test uses answerAccess().
    void requestAccess(std::function<void(bool granted)> answer) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->calls.append(QStringLiteral("askAccess"));
        m_state->answers.push_back(std::move(answer));
    }

    void runOnSessionQueue(std::function<void()> work) override { m_queue->async(std::move(work)); }

    // A null sink unbinds and is not counted; binding the same sink again is.
    void setVideoSink(QVideoSink *sink) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->sink = sink;
        if (sink)
            ++m_state->bindings;
    }

    void setStopHandler(std::function<void(const QString &description)> handler) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopHandler = std::move(handler);
    }

    bool offersJpeg() override { return m_state->script.offersJpeg; }

    void capture(CameraPhotoFormat format, std::function<void(CameraPhoto)> delivered) override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->calls.append(format == CameraPhotoFormat::jpeg
                                      ? QStringLiteral("capture(jpeg)")
                                      : QStringLiteral("capture(default)"));
        m_state->captures.push_back(std::move(delivered));
    }

    bool hasDefaultDevice() override
    {
        m_state->record(QStringLiteral("device"));
        return m_state->script.hasDevice;
    }

    // An empty result means the input was created; a value is the error text.
    std::optional<QString> createInput() override
    {
        m_state->record(QStringLiteral("input"));
        return m_state->script.inputError;
    }

    bool canAddInputAndOutput() override
    {
        m_state->record(QStringLiteral("canAdd"));
        return m_state->script.canAdd;
    }

    void addInputAndOutput() override { m_state->record(QStringLiteral("add")); }

    void startRunning() override
    {
        // Recorded before the lock is taken, because record() locks the same mutex, which is not
        // recursive.
        m_state->record(QStringLiteral("start"));
        std::lock_guard lock(m_state->mutex);
        m_state->running = true;
    }

    bool isRunning() override
    {
        m_state->record(QStringLiteral("isRunning"));
        std::lock_guard lock(m_state->mutex);
        return m_state->running;
    }

    void stopRunning() override
    {
        m_state->record(QStringLiteral("stop"));
        std::lock_guard lock(m_state->mutex);
        m_state->running = false;
    }

private:
    std::shared_ptr<FakeCamera::State> m_state;
    std::unique_ptr<SerialQueue> m_queue;
};

// Runs `work` on a thread of its own and waits for it.
void onAnotherThread(const std::function<void()> &work)
{
    // On return the callback has finished, but whatever it posted to the main thread still waits
    // for the event loop.
    std::thread(work).join();
}

} // namespace

FakeCamera::FakeCamera(Script script) : m_state(std::make_shared<State>(std::move(script)))
{ }

FakeCamera::~FakeCamera() = default;

std::unique_ptr<CameraBackend> FakeCamera::makeBackend()
{
    return std::make_unique<FakeBackend>(m_state);
}

// Takes the oldest request out under the lock and calls it after unlocking. Each request is
// answered once; with none open nothing happens.
void FakeCamera::answerAccess(bool granted)
{
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->answers.empty())
            return;
        answer = std::move(m_state->answers.front());
        m_state->answers.pop_front();
    }
    onAnotherThread([&] { answer(granted); });
}

void FakeCamera::deliver(const CameraPhoto &photo)
{
    std::function<void(CameraPhoto)> delivered;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->captures.empty())
            return;
        delivered = std::move(m_state->captures.front());
        m_state->captures.pop_front();
    }
    onAnotherThread([&] { delivered(photo); });
}

// The flag falls before the handler runs, so a handler that asks sees a stopped session. The
// handler is copied, not moved, and can report again.
void FakeCamera::stopByItself(const QString &description)
{
    std::function<void(const QString &)> handler;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->running = false;
        handler = m_state->stopHandler;
    }
    if (handler)
        onAnotherThread([&] { handler(description); });
}

void FakeCamera::hold()
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->queue)
        return;
    m_state->held = true;
    // Parks a job on the queue, which blocks everything queued behind it. Waiting gives the mutex
    // up, so other calls go on meanwhile. The job keeps the state alive through its own pointer.
    m_state->queue->async([state = m_state] {
        std::unique_lock wait(state->mutex);
        state->gate.wait(wait, [&] { return !state->held; });
    });
}

void FakeCamera::release()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->held = false;
    }
    m_state->gate.notify_all();
}

void FakeCamera::drain()
{
    SerialQueue *queue = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->held)
            return; // nothing runs until release()
        queue = m_state->queue;
    }
    // The queue goes only with the backend, on the main thread, which is waiting here.
    if (queue)
        queue->sync([] {});
}

void FakeCamera::showFrame(const QImage &image)
{
    QVideoSink *sink = this->sink();
    if (!sink)
        return;
    // On a little-endian machine ARGB32 lies in memory as blue, green, red, alpha, which is the
    // layout of the frame's format.
    const QImage pixels = image.convertToFormat(QImage::Format_ARGB32);
    QVideoFrame frame(QVideoFrameFormat(pixels.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return;
    // Copied row by row, because the rows of the frame may be padded beyond four bytes per pixel.
    for (int y = 0; y < pixels.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), pixels.constScanLine(y),
                    size_t(pixels.width()) * 4);
    frame.unmap();
    onAnotherThread([&] { sink->setVideoFrame(frame); });
}

QStringList FakeCamera::calls() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->calls;
}

bool FakeCamera::sessionWorkRanOnMainThread() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->onMain;
}

bool FakeCamera::isRunning() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

// The queue pointer is set exactly while the backend exists, so it serves as the sign of life.
bool FakeCamera::backendAlive() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->queue != nullptr;
}

QVideoSink *FakeCamera::sink() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->sink;
}

int FakeCamera::sinkBindings() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->bindings;
}

void settle(FakeCamera &camera, JobPool &jobs)
{
    // The order within a round follows the work: session jobs first, then pool jobs, then what
    // both posted to this thread. Six rounds leave two to spare over the longest chain. While the
    // queue is held, its jobs stay undone.
    for (int round = 0; round < 6; ++round) {
        camera.drain();
        jobs.waitForAll(std::chrono::minutes(1));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

int FakeCamera::openCaptures() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->captures.size());
}

} // namespace nimbra::test
