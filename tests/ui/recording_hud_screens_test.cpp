// The pill on a desktop of two screens side by side: it goes to the screen under the
// pointer. Xvfb cannot lay out two screens side by side (its Xinerama heads overlap and
// it ignores RandR monitors), so this runs on Qt's offscreen platform with two screens.
#include <gtest/gtest.h>

#include <QCursor>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>

#include "ui/recording_hud_window_controller.h"
#include "ui_test_support.h"

namespace murmurly {
namespace {

QWidget* panel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "RecordingHUDPanel") return w;
    return nullptr;
}

TEST(RecordingHUDWindowController, followsThePointerToItsScreen) {
    const QList<QScreen*> screens = QApplication::screens();
    if (screens.size() < 2) GTEST_SKIP() << "needs a desktop of two screens";
    RecordingHUDWindowController hud;

    for (QScreen* screen : {screens[1], screens[0], screens[1]}) {
        const QRect g = screen->geometry();
        QCursor::setPos(g.center());
        ASSERT_TRUE(testing::spinUntil([&] { return QCursor::pos() == g.center(); }));
        hud.setMode(RecordingHUDMode::recording());
        hud.show();
        ASSERT_TRUE(testing::spinUntil([] { return panel()->isVisible(); }));
        EXPECT_EQ(panel()->geometry(), QRect(g.x() + g.width() / 2 - 75, g.y() + g.height() - 74 - 36, 150, 36))
            << screen->name().toStdString();
        hud.hide();
    }

    // A mode set while hidden moves the pill under the pointer too, and keeps it hidden.
    const QRect second = screens[1]->geometry();
    QCursor::setPos(second.topLeft());  // the screen's minimum edges belong to it
    ASSERT_TRUE(testing::spinUntil([&] { return QCursor::pos() == second.topLeft(); }));
    hud.setMode(RecordingHUDMode::message("Copied"));
    EXPECT_EQ(panel()->geometry(),
              QRect(second.x() + second.width() / 2 - 145, second.y() + second.height() - 110, 290, 36));
    EXPECT_FALSE(panel()->isVisible());
}

}  // namespace
}  // namespace murmurly

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A 1280 x 800 screen and, right of it, a 1920 x 1080 one.
    QTemporaryDir dir;
    const QString config = dir.filePath("screens.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "right", "x": 1280, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
    ]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toUtf8());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
