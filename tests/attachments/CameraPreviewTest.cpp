#include "attachments/ui/CameraPreview.h"

#include "FakeCamera.h"

#include <QCoreApplication>
#include <QPainter>

#include <gtest/gtest.h>

#include <memory>

namespace nimbra {
namespace {

using test::FakeCamera;

// 400 x 300: left half red, right half blue, with black bands along the top and bottom and green
// bands along the left and right edges, 40 px each.
QImage bandedFrame()
{
    QImage image(400, 300, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, 200, 300, Qt::red);
    painter.fillRect(200, 0, 200, 300, Qt::blue);
    painter.fillRect(0, 0, 400, 40, Qt::black);
    painter.fillRect(0, 260, 400, 40, Qt::black);
    painter.fillRect(0, 0, 40, 300, Qt::green);
    painter.fillRect(360, 0, 40, 300, Qt::green);
    return image;
}

bool near(QColor pixel, QColor expected)
{
    return qAbs(pixel.red() - expected.red()) < 40 && qAbs(pixel.green() - expected.green()) < 40
            && qAbs(pixel.blue() - expected.blue()) < 40;
}

TEST(CameraPreviewTest, EveryUpdateBindsTheSessionAgainAndTheViewUnbindsWhenItGoes)
{
    FakeCamera camera;
    auto backend = camera.makeBackend();
    auto preview = std::make_unique<CameraPreview>(*backend);
    EXPECT_EQ(camera.sink(), preview->videoSink());
    EXPECT_EQ(camera.sinkBindings(), 1);
    preview->bind();
    preview->bind();
    EXPECT_EQ(camera.sinkBindings(), 3) << "the same session is assigned again";
    preview.reset();
    EXPECT_EQ(camera.sink(), nullptr);
}

TEST(CameraPreviewTest, TheFrameFillsTheViewAtAnyAspectRatioCroppedNotLetterboxed)
{
    FakeCamera camera;
    auto backend = camera.makeBackend();
    CameraPreview preview(*backend);
    preview.setAttribute(Qt::WA_DontShowOnScreen);
    preview.resize(300, 300);
    preview.show();

    camera.showFrame(bandedFrame());
    QCoreApplication::sendPostedEvents(); // the frame came on the camera's thread
    struct Probe {
        QPoint at;
        QColor color;
    };
    struct Case {
        QSize view;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
            // As tall as the frame: 50 px of each side cut off, the green edges with them.
            {{300, 300},
             {{{1, 150}, Qt::red},
              {{298, 150}, Qt::blue},
              {{150, 2}, Qt::black},
              {{150, 297}, Qt::black}}},
            // Wider than the frame: scaled to the width, top and bottom cut off.
            {{600, 200},
             {{{2, 100}, Qt::green},
              {{597, 100}, Qt::green},
              {{150, 2}, Qt::red},
              {{450, 197}, Qt::blue}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.view.width() << 'x' << c.view.height());
        preview.resize(c.view);
        QCoreApplication::processEvents();
        const QImage image = preview.grab().toImage();
        ASSERT_EQ(image.size(), c.view);
        for (const Probe &probe : c.probes) {
            const QColor pixel = image.pixelColor(probe.at);
            EXPECT_TRUE(near(pixel, probe.color))
                    << probe.at.x() << ',' << probe.at.y() << ": " << pixel.name().toStdString();
        }
    }
}

} // namespace
} // namespace nimbra
