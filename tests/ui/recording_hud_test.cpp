// The pill as drawn (pixels) and as a window on the X display (geometry, focus, clicks).
#include <gtest/gtest.h>

#include <QCursor>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QProcess>
#include <QScreen>
#include <cmath>

#include "core/recording_hud_model.h"
#include "ui/recording_hud_view.h"
#include "linux/x11/compositing_manager.h"
#include "ui/recording_hud_window_controller.h"
#include "ui_test_support.h"

namespace murmurly {
namespace {

using testing::boundingBox;
using testing::renderTransparent;
using testing::spin;
using testing::spinUntil;

// Fully covered bar pixels: white 0.95 over the black capsule.
constexpr double fullBarRed = 0.95 * 255;
constexpr double barLeft = 65.5;  // in the 150-wide recording layout: 48.5 + 9 + 8

// The area a capsule bar of width 4 and height h covers.
double capsuleArea(double h) {
    const double r = std::min(4.0, h) / 2;
    return 4 * h - (4 - M_PI) * r * r;
}

// The covered area of bar i in points, read from the red channel of its columns (rows
// clear of the capsule's stroke) in an image drawn at 2 device pixels a point: at one,
// Qt's rasteriser draws bars thinner than about 3.2 a little short.
double barArea(const QImage& image, int i) {
    const int s = static_cast<int>(image.devicePixelRatio());
    const double x = barLeft + 8 * i;
    double sum = 0;
    for (int px = static_cast<int>(std::floor(x * s)); px < static_cast<int>(std::ceil((x + 4) * s)); ++px)
        for (int py = 4 * s; py < 32 * s; ++py) sum += qRed(image.pixel(px, py));
    return sum / fullBarRed / (s * s);
}

struct PillView {
    RecordingHUDModel model;
    RecordingHUDView view{model};
    explicit PillView(int width = 150) { view.resize(width, 36); }
    QImage image() { return renderTransparent(view); }
    QImage fineImage() { return renderTransparent(view, 2); }
};

TEST(RecordingHUDView, drawsFiveQuietBarsAtFirst) {
    PillView pill;
    const QImage image = pill.fineImage();
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(barArea(image, i), capsuleArea(4.06), 0.35) << "bar " << i;
    // Nothing is drawn where a sixth bar would stand.
    EXPECT_LT(barArea(image, 5), 0.2);
}

TEST(RecordingHUDView, barsSettleAtTheHeightsOfTheRule) {
    const std::vector<std::pair<std::vector<float>, std::vector<double>>> cases = {
        {{0.04f, 0.08f, 0.25f, 0.5f, 0.75f}, {3.49, 4.06, 6.70, 10.93, 15.39}},
        {{1.0f, 0.0f, -1.0f, 0.005f, 3.0f}, {20.0, 3.106, 3.106, 3.106, 20.0}},
    };
    for (auto& [bands, heights] : cases) {
        PillView pill;
        const QImage before = pill.fineImage();
        pill.model.setBands(bands);
        // The change animates from where the bars stood.
        const QImage atOnce = pill.fineImage();
        EXPECT_NEAR(barArea(atOnce, 0), barArea(before, 0), 0.3);
        spin(200);
        const QImage settled = pill.fineImage();
        for (size_t i = 0; i < heights.size(); ++i)
            EXPECT_NEAR(barArea(settled, static_cast<int>(i)), capsuleArea(heights[i]), 0.35)
                << "bands " << bands[i] << " bar " << i;
    }
}

// Counts the paints a widget gets.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The pill on the screen repaints only when what it shows changes, and never more than
// 30 times a second however fast the bands come.
TEST(RecordingHUDView, repaintsOnlyWhatChangesAtMostThirtyTimesASecond) {
    PillView pill;
    pill.view.show();
    spin(300);
    PaintCounter counter;
    pill.view.installEventFilter(&counter);

    // The same bands again and again: nothing to draw.
    for (int i = 0; i < 20; ++i) {
        pill.model.setBands({0.08f, 0.08f, 0.08f, 0.08f, 0.08f});
        spin(10);
    }
    EXPECT_EQ(counter.paints, 0);

    // New bands every 5 ms.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 100; ++i) {
        const float v = (i % 2) ? 0.9f : 0.1f;
        pill.model.setBands({v, 1.0f - v, v, 1.0f - v, v});
        spin(5);
    }
    spin(200);
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_GT(counter.paints, 0);
    EXPECT_LE(counter.paints, seconds * 30 + 2) << counter.paints << " paints in " << seconds << " s";
    // Once settled, the last bands stand at their full heights.
    EXPECT_NEAR(pill.view.displayedBarHeights()[0], recordingHUDBarHeight(0.9f), 1e-9);
    EXPECT_NEAR(pill.view.displayedBarHeights()[1], recordingHUDBarHeight(1.0f - 0.9f), 1e-9);
}

TEST(RecordingHUDView, drawsOneBarPerBandWhateverTheCount) {
    PillView pill;
    pill.model.setBands({1.0f, 1.0f, 1.0f});
    spin(150);
    // Three bars, centred with the glyph: the group starts 8 further right than with five.
    const QImage image = pill.image();
    const QRect bars = boundingBox(image.copy(70, 0, 80, 36), [](QRgb p) { return qRed(p) > 200; });
    EXPECT_EQ(bars.height(), 20);
    EXPECT_NEAR(bars.width(), 3 * 4 + 2 * 4, 1);
}

TEST(RecordingHUDView, paintsTheDarkCapsuleWithItsFaintInnerStrokeAndTheMicrophone) {
    PillView pill;
    const QImage image = pill.image();
    // Recording content is 18 high: the capsule is 18 + 2 * 7 = 32, centred in 36.
    const QRect capsule = boundingBox(image, [](QRgb p) { return qAlpha(p) > 100; });
    EXPECT_EQ(capsule, QRect(0, 2, 150, 32));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // Inside: black at 0.78.
    const QRgb inside = image.pixel(30, 18);
    EXPECT_NEAR(qAlpha(inside), 0.78 * 255, 2);
    EXPECT_LE(qRed(inside), 1);
    // The top edge row carries the white 0.14 stroke over the black.
    const QRgb edge = image.pixel(75, 2);
    EXPECT_NEAR(qRed(edge), 0.14 * 255, 3);
    EXPECT_NEAR(qAlpha(edge), (0.14 + 0.86 * 0.78) * 255, 3);
    // The glyph's body: white at 0.92, left of the bars, vertically centred.
    const QRect glyph = boundingBox(image.copy(40, 0, 24, 36), [](QRgb p) { return qRed(p) > 120; });
    EXPECT_NEAR(glyph.center().y(), 17.5, 1.0);
    EXPECT_NEAR(glyph.height(), 13, 1);
    EXPECT_NEAR(qRed(image.pixel(40 + glyph.center().x(), 14)), 0.92 * 255, 4);
}

TEST(RecordingHUDView, showsTranscribingAsOneCentredLineInsteadOfTheBars) {
    PillView pill(210);
    pill.model.setMode(RecordingHUDMode::transcribing());
    const QImage image = pill.image();
    const QRect text = boundingBox(image, [](QRgb p) { return qRed(p) > 100; });
    ASSERT_FALSE(text.isNull());
    EXPECT_NEAR(text.center().x(), 105, 2);
    EXPECT_NEAR(text.center().y(), 18, 3);
    EXPECT_LE(text.height(), 13);
    EXPECT_GE(text.width(), 50);  // the whole word at full size, not the five bars
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    const qreal textHeight = QFontMetricsF(font).height();
    const QRect capsule = boundingBox(image, [](QRgb p) { return qAlpha(p) > 100; });
    EXPECT_NEAR(capsule.height(), textHeight + 14, 1);
}

TEST(RecordingHUDView, longMessagesShrinkTo75PercentThenTruncateOnOneLine) {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    const QFontMetricsF metrics(font);
    const double available = 290 - 24;

    auto textBox = [](const std::string& message) {
        PillView pill(290);
        pill.model.setMode(RecordingHUDMode::message(message));
        return boundingBox(pill.image(), [](QRgb p) { return qRed(p) > 100; });
    };
    const QRect shortBox = textBox("Copied to clipboard");

    // A text a little too long shrinks to fill the width, keeping its whole length.
    std::string longer = "Transcript copied to clipboard because no text field";
    while (metrics.horizontalAdvance(QString::fromStdString(longer)) < available * 1.1) longer += " x";
    const QRect shrunk = textBox(longer);
    EXPECT_GE(shrunk.width(), available - 6);
    EXPECT_LE(shrunk.width(), available);
    EXPECT_LT(shrunk.height(), shortBox.height());

    // Far too long: 75 % and an ellipsis, still one line inside the padding.
    const QRect cut = textBox(std::string(400, 'W'));
    EXPECT_GE(cut.left(), 12);
    EXPECT_LE(cut.right(), 290 - 12);
    EXPECT_NEAR(cut.height(), shortBox.height() * 0.75, 2);
}

TEST(RecordingHUDView, transcribingShrinksNoFurtherThan85Percent) {
    // In a pill too narrow for the word at 85 %, the word is cut rather than shrunk further.
    PillView pill(60);
    pill.model.setMode(RecordingHUDMode::transcribing());
    const QRect narrow = boundingBox(pill.image(), [](QRgb p) { return qRed(p) > 100; });
    PillView wide(210);
    wide.model.setMode(RecordingHUDMode::transcribing());
    const QRect full = boundingBox(wide.image(), [](QRgb p) { return qRed(p) > 100; });
    EXPECT_LE(narrow.width(), 60 - 24);
    EXPECT_NEAR(narrow.height(), full.height() * 0.85, 1.5);
}

// The pill's window, found among the application's top-level widgets.
QWidget* panel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "RecordingHUDPanel") return w;
    return nullptr;
}

QRect screenGeometry() { return QApplication::primaryScreen()->geometry(); }

TEST(RecordingHUDWindowController, buildsItsWindowLazilyAndHideFirstShowsNothing) {
    {
        RecordingHUDWindowController hud;
        hud.update(0.5f);
        EXPECT_EQ(panel(), nullptr);
        hud.hide();
        ASSERT_NE(panel(), nullptr);
        EXPECT_FALSE(panel()->isVisible());
        EXPECT_FALSE(hud.isVisible());
    }
    EXPECT_EQ(panel(), nullptr);
}

TEST(RecordingHUDWindowController, sizesPerModeAndSitsCentredNearTheBottom) {
    RecordingHUDWindowController hud;
    QCursor::setPos(screenGeometry().center());
    const QRect screen = screenGeometry();
    struct Case {
        RecordingHUDMode mode;
        int width;
    };
    const std::vector<Case> cases = {{RecordingHUDMode::recording(), 150},
                                     {RecordingHUDMode::transcribing(), 210},
                                     {RecordingHUDMode::message(std::string(300, 'm')), 290},
                                     {RecordingHUDMode::recording(), 150}};
    for (auto& c : cases) {
        hud.setMode(c.mode);
        hud.show();
        ASSERT_TRUE(spinUntil([] { return panel()->isVisible(); }));
        const QRect expected(screen.x() + screen.width() / 2 - c.width / 2, screen.bottom() + 1 - 74 - 36, c.width, 36);
        EXPECT_EQ(panel()->geometry(), expected) << c.width;
        // The X server agrees.
        const QString geometry = testing::run("xdotool", {"getwindowgeometry", QString::number(panel()->winId())});
        EXPECT_TRUE(geometry.contains(QString("Position: %1,%2").arg(expected.x()).arg(expected.y()))) << geometry.toStdString();
        EXPECT_TRUE(geometry.contains(QString("Geometry: %1x36").arg(c.width))) << geometry.toStdString();
        EXPECT_EQ(hud.model().mode(), c.mode);
    }
    hud.hide();
    EXPECT_TRUE(spinUntil([] { return !panel()->isVisible(); }));
}

TEST(RecordingHUDWindowController, setModeWhileHiddenResizesAndMovesButStaysHidden) {
    RecordingHUDWindowController hud;
    hud.setMode(RecordingHUDMode::message("Copied"));
    spin(50);
    ASSERT_NE(panel(), nullptr);
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(panel()->size(), QSize(290, 36));
    EXPECT_EQ(panel()->pos(), QPoint(screenGeometry().width() / 2 - 145, screenGeometry().height() - 74 - 36));
}

TEST(RecordingHUDWindowController, normalisesBandsAndLevels) {
    RecordingHUDWindowController hud;
    using V = std::vector<float>;
    hud.update(V{0.3f});
    EXPECT_EQ(hud.model().bands(), (V{0.3f, 0.04f, 0.04f, 0.04f, 0.04f}));
    hud.update(V{-1.0f, 0.2f, 2.0f, 0.4f, 0.5f, 0.6f, 0.7f});
    EXPECT_EQ(hud.model().bands(), (V{0.0f, 0.2f, 1.0f, 0.4f, 0.5f}));
    hud.update(V{});
    EXPECT_EQ(hud.model().bands(), (V{0.0f, 0.2f, 1.0f, 0.4f, 0.5f}));
    hud.update(1.7f);
    EXPECT_EQ(hud.model().bands(), V(5, 1.0f));
    hud.update(-0.2f);
    EXPECT_EQ(hud.model().bands(), V(5, 0.0f));
}

// A helper program of the desktop (window manager, compositor) for the length of a test.
class DesktopProgram {
public:
    explicit DesktopProgram(const QString& program) {
        process_.start(program, {});
        started_ = process_.waitForStarted(3000);
        spin(400);  // let it take over the screen
    }
    // Ended politely, so a window manager takes its properties off the root window (a
    // window manager killed outright leaves _NET_SUPPORTED behind, and later clients
    // wait in vain for it to activate their windows).
    ~DesktopProgram() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    bool started() const { return started_; }

private:
    QProcess process_;
    bool started_ = false;
};

// Shows and hides the pill in every mode over another application's focused line edit,
// then clicks on it. composited: translucency shows the window below through the capsule.
void checkFocusAndClicks(bool composited) {
    testing::FocusTarget target;
    const QString window = target.waitFor("ready ");
    ASSERT_FALSE(window.isNull()) << target.lines().join("\n").toStdString();

    RecordingHUDWindowController hud(compositingManagerRuns);
    QCursor::setPos(screenGeometry().center());
    for (const auto& mode : {RecordingHUDMode::recording(), RecordingHUDMode::transcribing(),
                             RecordingHUDMode::message("Copied to clipboard")}) {
        hud.setMode(mode);
        hud.show();
        ASSERT_TRUE(spinUntil([] { return panel()->isVisible(); }));
        spin(100);
        EXPECT_EQ(testing::run("xdotool", {"getwindowfocus"}), window);
        hud.hide();
        spin(50);
    }
    hud.setMode(RecordingHUDMode::recording());
    hud.show();
    spin(250);

    // Keys still reach the other application's line edit.
    testing::run("xdotool", {"type", "--delay", "5", "abc"});
    EXPECT_FALSE(target.waitFor("text abc").isNull()) << target.lines().join("\n").toStdString();

    // No black corners: the target's white shows at the pill's corners (cut away without a
    // compositor, transparent with one), the dark capsule in its middle.
    const QRect g = panel()->geometry();
    const QImage screen = QApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), g.width(), g.height()).toImage();
    EXPECT_GT(qGray(screen.pixel(0, 0)), 200);
    EXPECT_GT(qGray(screen.pixel(g.width() - 1, g.height() - 1)), 200);
    const int inside = qGray(screen.pixel(25, 18));
    EXPECT_LT(inside, 80);
    // Black at 0.78 over white leaves 0.22 of it.
    if (composited) {
        EXPECT_NEAR(inside, 0.22 * 255, 12);
    }

    // A click on the pill lands in the window below it.
    const QPoint c = g.center();
    testing::run("xdotool", {"mousemove", QString::number(c.x()), QString::number(c.y()), "click", "1"});
    EXPECT_EQ(target.waitFor("press "), QString("%1 %2").arg(c.x()).arg(c.y()));
    EXPECT_EQ(testing::run("xdotool", {"getwindowfocus"}), window);
    EXPECT_FALSE(target.lines().contains("active 0")) << target.lines().join("\n").toStdString();
    EXPECT_FALSE(target.lines().contains("focus none")) << target.lines().join("\n").toStdString();
    hud.hide();
}

TEST(RecordingHUDWindowController, keepsTheFocusElsewhereAndLetsClicksThrough) { checkFocusAndClicks(false); }

TEST(RecordingHUDWindowController, keepsTheFocusAndLetsClicksThroughUnderAWindowManager) {
    DesktopProgram manager("openbox");
    if (!manager.started()) GTEST_SKIP() << "openbox is not installed";
    checkFocusAndClicks(false);
}

TEST(RecordingHUDWindowController, isTranslucentUnderACompositor) {
    DesktopProgram manager("openbox");
    DesktopProgram compositor("xcompmgr");
    if (!manager.started() || !compositor.started()) GTEST_SKIP() << "openbox or xcompmgr is not installed";
    checkFocusAndClicks(true);
}

}  // namespace
}  // namespace murmurly
