#pragma once

#include "assistant/Clipboard.h"
#include "assistant/TextRecognizer.h"
#include "assistant/WindowSystem.h"

#include <QList>
#include <QStringList>

#include <mutex>

namespace nimbra::test {

// A desktop whose windows, pictures, keyboard and clipboard are plain values. Each picture is a
// 1-pixel image whose colour is the window's id, so the fake recogniser knows what it reads.
class FakeDesktop : public WindowSystem, public InputSynthesizer, public TextRecognizer {
public:
    // What the desktop holds; set before use.
    std::optional<QList<WindowListEntry>> windowList = QList<WindowListEntry>{};
    QList<quint32> unpicturable;
    QHash<quint32, QList<TextObservation>> readings; // by window id
    std::optional<TextRecognitionError> recognitionError;
    bool reachable = true;
    bool focusFollowsActivation = true;
    // Called before each key: a test moves the focus away here.
    std::function<void(Key)> beforeKey;

    // What happened.
    mutable QStringList events;
    mutable std::optional<quint32> active;
    mutable int listRequests = 0;

    std::optional<QList<WindowListEntry>> windows() const override
    {
        const std::lock_guard lock(m_mutex);
        ++listRequests;
        return windowList;
    }
    QImage captureWindow(quint32 window) const override
    {
        if (unpicturable.contains(window))
            return {};
        QImage picture(1, 1, QImage::Format_RGB32);
        picture.setPixel(0, 0, window);
        return picture;
    }
    tl::expected<QList<TextObservation>, TextRecognitionError> recognize(
            const QImage &image) const override
    {
        if (recognitionError)
            return tl::unexpected(*recognitionError);
        return readings.value(image.pixel(0, 0) & 0xffffff);
    }

    bool isReachable() const override { return reachable; }
    bool activate(quint32 window) const override
    {
        const std::lock_guard lock(m_mutex);
        events.append(QStringLiteral("activate %1").arg(window));
        if (focusFollowsActivation)
            active = window;
        return true;
    }
    std::optional<quint32> activeWindow() const override
    {
        const std::lock_guard lock(m_mutex);
        return active;
    }
    bool press(Key key) const override
    {
        if (beforeKey)
            beforeKey(key);
        const std::lock_guard lock(m_mutex);
        events.append(key == Key::paste ? QStringLiteral("paste") : QStringLiteral("return"));
        return true;
    }

private:
    mutable std::recursive_mutex m_mutex;
};

// A clipboard that is a value, and a log of what was done to it.
class FakeClipboard : public Clipboard {
public:
    std::optional<QString> content;
    QList<std::optional<QString>> history; // every content it was given, in order

    std::optional<QString> plainText(const StopRequested &) override { return content; }
    void replace(const std::optional<QString> &text, const StopRequested &) override
    {
        content = text;
        history.append(text);
    }
};

} // namespace nimbra::test
