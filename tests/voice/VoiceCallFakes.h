/*
 * Stands in for the services behind a voice call, so a test can play speaker, microphone and clock
 * on one thread. Starting the recogniser creates a session held by both its list and the returned
 * task: the task records what the caller did, and the test reads that or answers through the
 * stored handler. Audio goes from feed straight into the installed tap, and delayed work waits in
 * the scheduler until advance reaches it.
 */
#pragma once

// A scripted recogniser, microphone and clock for the voice call: time moves only when a test
// advances it, and results arrive only when a test delivers them.
#include "voice/VoiceCallServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace nimbra::test {

// Sessions stay readable after the controller lets go of them.
struct Session {
    QString locale;
    double sampleRate = 0;
    SpeechRecognizer::Handler handler;
    qsizetype frames = 0;
    bool audioEnded = false;
    bool cancelled = false;

    // Neither cancelled nor audioEnded is checked, so a test can also deliver a result that
    // arrives late, after the task was given up.
    void partial(const QString &text) const { handler(SpeechRecognizer::Result{text, false}, {}); }
    void finalResult(const QString &text) const
    {
        handler(SpeechRecognizer::Result{text, true}, {});
    }
    void fail() const { handler(std::nullopt, QStringLiteral("recognition stopped")); }
};

class FakeTask final : public SpeechRecognitionTask {
public:
    explicit FakeTask(std::shared_ptr<Session> session) : m_session(std::move(session)) { }
    void append(const float *, qsizetype frames) override { m_session->frames += frames; }
    void endAudio() override { m_session->audioEnded = true; }
    void cancel() override { m_session->cancelled = true; }

private:
    std::shared_ptr<Session> m_session;
};

class FakeRecognizer final : public SpeechRecognizer {
public:
    bool isAvailable(const QString &locale) override
    {
        askedLocales.append(locale);
        return available;
    }
    bool lacksModel(const QString &) override { return modelMissing; }
    std::unique_ptr<SpeechRecognitionTask> start(const QString &locale, double sampleRate,
                                                 Handler handler) override
    {
        auto session = std::make_shared<Session>(Session{locale, sampleRate, std::move(handler)});
        sessions.push_back(session);
        return std::make_unique<FakeTask>(session);
    }
    // Needs at least one earlier start. The reference survives further starts, because the list
    // holds pointers and growing it moves no session.
    const Session &last() const { return *sessions.back(); }

    bool available = true;
    bool modelMissing = false;
    QStringList askedLocales;
    std::vector<std::shared_ptr<Session>> sessions;
};

class FakeAudioInput final : public AudioInput {
public:
    Format inputFormat() override { return format; }
    void installTap(Tap t) override { tap = std::move(t); }
    void removeTap() override { tap = {}; }
    tl::expected<void, QString> start() override
    {
        if (failStart)
            return tl::make_unexpected(QStringLiteral("device busy"));
        running = true;
        return {};
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }

    // The samples last only for the duration of the tap call. A missing tap fails the test but
    // returns only from here, and running is not consulted.
    void feed(float value, qsizetype frames = 512)
    {
        const std::vector<float> samples(size_t(frames), value);
        ASSERT_TRUE(tap);
        tap(samples.data(), frames);
    }

    Format format{48000, 1};
    bool failStart = false;
    bool running = false;
    Tap tap;
};

// Delayed work runs when the test moves the clock past it.
class ManualScheduler final : public VoiceCallScheduler {
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        m_pending.emplace(m_now + delay, std::move(work));
    }
    void advance(std::chrono::milliseconds by)
    {
        const auto until = m_now + by;
        // The first entry is looked up afresh on each pass, so work scheduled by other work still
        // runs if it falls due in time. With work due at 100 ms that schedules more 50 ms later,
        // advance(200) runs them at 100 and 150, then leaves the clock at 200.
        while (!m_pending.empty() && m_pending.begin()->first <= until) {
            // Taken out before it runs, so the work is free to schedule more.
            auto node = m_pending.extract(m_pending.begin());
            m_now = node.key();
            node.mapped()();
        }
        m_now = until;
    }

private:
    std::chrono::milliseconds m_now{0};
    std::multimap<std::chrono::milliseconds, std::function<void()>> m_pending;
};

} // namespace nimbra::test
