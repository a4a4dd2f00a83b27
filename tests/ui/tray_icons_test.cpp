// The tray item's icons, read by their pixels.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "ui/glyphs.h"

namespace murmurly {
namespace {

using Kind = DictationState::Kind;
// The loops below cover just the states listed here, so a state that is left out goes unchecked.
const std::vector<Kind> kinds = {Kind::idle, Kind::recording, Kind::transcribing, Kind::inserting, Kind::error};

QImage over(const QPixmap& icon, QColor background) {
    // RGB32 keeps no transparency, so each pixel read later is the icon already blended with the
    // panel colour.
    QImage image(icon.size(), QImage::Format_RGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.drawPixmap(0, 0, icon);
    return image;
}

// Pixels whose grey level differs from the background's by more than 100.
int contrasting(const QImage& image, QColor background) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += std::abs(qGray(image.pixel(x, y)) - qGray(background.rgb())) > 100;
    return n;
}

TEST(TrayIcons, standOutOnLightAndDarkPanelsAtEverySize) {
    for (Kind kind : kinds) {
        for (int size : {16, 22, 24, 32, 48, 64}) {
            const QPixmap icon = trayIconPixmap(kind, size);
            ASSERT_EQ(icon.size(), QSize(size, size));
            const double area = size * size;
            for (QColor panel : {QColor(Qt::white), QColor(0xF0, 0xF0, 0xF0), QColor(Qt::black), QColor(0x30, 0x30, 0x30)}) {
                // Being a share of the area, the limit fits every size. At 16 pixels the area is
                // 256 and 0.12 of it is 30.72, so at least 31 pixels have to stand out.
                const double share = contrasting(over(icon, panel), panel) / area;
                EXPECT_GT(share, 0.12) << toString(kind) << " " << size << " on " << panel.name().toStdString();
            }
            // Transparent around the glyph: the panel shows through at the corners.
            EXPECT_EQ(qAlpha(icon.toImage().pixel(0, 0)), 0) << toString(kind) << " " << size;
        }
    }
}

TEST(TrayIcons, areCrispAtSixteenPixels) {
    // Most covered pixels are (nearly) fully covered: the strokes are not a blur.
    for (Kind kind : kinds) {
        const QImage image = trayIconPixmap(kind, 16).toImage();
        int covered = 0, solid = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const int a = qAlpha(image.pixel(x, y));
                covered += a > 0;
                solid += a > 200;
            }
        // The division drops the remainder: with 81 covered pixels the half is 40, and 41 solid
        // ones are enough.
        EXPECT_GT(solid, covered / 2) << toString(kind);
    }
}

TEST(TrayIcons, differForEveryState) {
    // Starting j after i compares each pair once and no icon with itself, which makes ten
    // comparisons for five states.
    for (size_t i = 0; i < kinds.size(); ++i)
        for (size_t j = i + 1; j < kinds.size(); ++j)
            EXPECT_NE(trayIconPixmap(kinds[i], 22).toImage(), trayIconPixmap(kinds[j], 22).toImage())
                << toString(kinds[i]) << " / " << toString(kinds[j]);
    // A filled microphone covers clearly more than the outline one.
    auto ink = [](Kind kind) {
        // Drawn on white, so that dark pixels are the glyph's ink and transparent ones count as
        // nothing.
        const QImage image = over(trayIconPixmap(kind, 64), Qt::white);
        int n = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) n += qGray(image.pixel(x, y)) < 80;
        return n;
    };
    // The factor asks for a visible difference: if the idle icon has 1000 dark pixels, the
    // recording one needs more than 1300.
    EXPECT_GT(ink(Kind::recording), ink(Kind::idle) * 1.3);
}

TEST(TrayIcons, offerEverySizeFromSixteenToSixtyFour) {
    const QIcon icon = trayIcon(Kind::idle);
    // QIcon may give a smaller pixmap than requested but does not enlarge one, so an exact match
    // shows that the size is really on offer.
    for (int size : {16, 22, 24, 32, 48, 64}) EXPECT_EQ(icon.pixmap(size).size(), QSize(size, size)) << size;
}

}  // namespace
}  // namespace murmurly
