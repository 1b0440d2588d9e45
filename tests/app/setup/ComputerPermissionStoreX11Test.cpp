// The permission probes against a real X server (Xvfb offers XTEST).
#include "assistant/ComputerPermissionStore.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace nimbra;

TEST(ComputerPermissionStoreX11, XServerWithXTestAllowsBoth)
{
    if (QGuiApplication::platformName() != QLatin1StringView("xcb"))
        GTEST_SKIP() << "needs the xcb platform";
    const auto probes = ComputerPermissionStore::systemProbes();
    EXPECT_TRUE(probes.accessibilityTrusted()) << "the server offers XTEST";
    EXPECT_TRUE(probes.screenCaptureAllowed());
}
