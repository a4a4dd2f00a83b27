// Writes the screenshots of docs/screenshots: the pill in its modes, the tray
// icons, and (given a controller) the status window and the configuration window.
//   murmurly_ui_screenshots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QLinearGradient>
#include <QTimer>
#include <QPainter>
#include <cstdio>
#include <fstream>

#include "ui/glyphs.h"
#include "core/recording_hud_model.h"
#include "ui/recording_hud_view.h"


#include "ui/status_view.h"
#include "controller_rig.h"
#include "core/ini_preferences_store.h"


using namespace murmurly;

namespace {

// The view drawn at scale device pixels a point over a desktop-like backdrop.
QImage onBackdrop(QWidget& view, QSize backdrop, int scale) {
    // The image has backdrop * scale pixels, while the ratio set next lets the painter work in
    // points. A backdrop of 300 by 76 at scale 2 gives 600 by 152 pixels. The ratio has to be set
    // before the painter is opened on the image.
    QImage image(backdrop * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, backdrop.width(), backdrop.height());
    gradient.setColorAt(0, QColor(0x5B, 0x7F, 0xA6));
    gradient.setColorAt(1, QColor(0xC9, 0xD6, 0xE3));
    painter.fillRect(QRect(QPoint(), backdrop), gradient);
    const QPoint at((backdrop.width() - view.width()) / 2, (backdrop.height() - view.height()) / 2);
    // DrawChildren without DrawWindowBackground leaves out the view's own background, so the
    // gradient shows around the pill.
    view.render(&painter, at, QRegion(), QWidget::DrawChildren);
    return image;
}

bool save(const QImage& image, const QString& path) {
    // QImage takes the format from the file name's suffix. Written paths go to standard output and
    // failures to standard error, so the two can be told apart.
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Created before the arguments are read, because QApplication removes the options meant for Qt
    // from argc and argv. What is left at argv[1] is the output directory.
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    // The directory is not created here. If it is missing, the saves fail and the program ends
    // with 1, while 2 is kept for wrong usage.
    const QDir out(argv[1]);
    bool ok = true;

    struct Shot {
        const char* name;
        RecordingHUDMode mode;
        std::vector<float> bands;
    };
    const std::vector<Shot> shots = {
        {"pill-recording.png", RecordingHUDMode::recording(), {0.35f, 0.8f, 0.55f, 0.25f, 0.1f}},
        {"pill-locked.png", RecordingHUDMode::recording(/*locked=*/true), {0.35f, 0.8f, 0.55f, 0.25f, 0.1f}},
        {"pill-transcribing.png", RecordingHUDMode::transcribing(), {}},
        {"pill-recording-words.png",
         RecordingHUDMode::recording().withWords("We went out to the park, and then we walked home along the river."),
         {0.35f, 0.8f, 0.55f, 0.25f, 0.1f}},
        {"pill-transcribing-words.png", RecordingHUDMode::transcribing().withWords("We went out to the park, and then"),
         {}},
        {"pill-message.png", RecordingHUDMode::message("Transcript copied to clipboard"), {}},
    };
    for (const Shot& shot : shots) {
        // A new model for each shot, so that no bands or words remain from the one before.
        RecordingHUDModel model;
        if (!shot.bands.empty()) model.setBands(shot.bands);
        model.setMode(shot.mode);
        RecordingHUDView view(model);
        view.resize(recordingHUDPanelWidth(shot.mode), recordingHUDPanelHeight);
        // Let the bars reach their heights.
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
        // The &= still calls save after an earlier failure, so one unwritable picture does not
        // stop the others. The 60 leaves 30 points of backdrop on each side.
        ok &= save(onBackdrop(view, QSize(view.width() + 60, 76), 2), out.filePath(shot.name));
    }

    // The five tray icons at 16, 22, 32 and 64 pixels on a light and a dark panel.
    const std::vector<DictationState::Kind> kinds = {DictationState::Kind::idle, DictationState::Kind::recording,
                                                     DictationState::Kind::transcribing,
                                                     DictationState::Kind::inserting, DictationState::Kind::error};
    const std::vector<int> sizes = {16, 22, 32, 64};
    // Five columns of 150 and a margin of 10 at each side make 770 pixels. A column is filled
    // exactly: the sizes add up to 134, and four gaps of 4 bring that to 150.
    QImage sheet(5 * 150 + 20, 2 * 80, QImage::Format_RGB32);
    QPainter painter(&sheet);
    for (int panel = 0; panel < 2; ++panel) {
        const QRect band(0, panel * 80, sheet.width(), 80);
        painter.fillRect(band, panel == 0 ? QColor(0xEE, 0xEE, 0xEE) : QColor(0x2B, 0x2B, 0x2B));
        for (size_t k = 0; k < kinds.size(); ++k) {
            int x = 10 + static_cast<int>(k) * 150;
            for (int size : sizes) {
                // Centres each icon in a row 64 high that starts 8 below the band's top. A 16
                // pixel icon is moved down by 24 more, to 32.
                painter.drawPixmap(x, band.y() + 8 + (64 - size) / 2, trayIconPixmap(kinds[k], size));
                x += size + 4;
            }
        }
    }
    // Ends the drawing before the sheet is saved, as the painter object itself lives on to the end
    // of main.
    painter.end();
    ok &= save(sheet, out.filePath("tray-icons.png"));


    // The windows over a controller with a key, one permission denied and one not asked yet.
    murmurly::testing::ControllerRig rig(
        "sk-proj-0123456789", std::nullopt,
        {PermissionState::granted, PermissionState::denied, PermissionState::notDetermined});
    rig.controller->refreshStatus();
    // A recording kept after a failed upload, and two transcripts of this run.
    const auto failed = rig.keptDir.path() / "murmurly-00000000-0000-4000-8000-000000000000.m4a";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // keep is given its path.
    std::ofstream(failed) << "audio";
    rig.kept->keep(failed);
    rig.history->add("Let's meet at the station at half past seven.");
    rig.history->add("Please send the report to Zoë before Friday, and copy the whole team on it.");
    const auto settingsFile = rig.keptDir.path() / "murmurly.conf";
    std::ofstream(settingsFile) << "language=en\n";
    rig.useSettingsFile(std::make_shared<IniPreferencesStore>(settingsFile), {});
    StatusView status(*rig.controller);
    // Set before show, because changing the window flags of a visible widget hides it again.
    status.setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    status.show();
    rig.controller->showConfiguration();
    QEventLoop loop;
    // Both windows are already open, so this one wait gives them time to be laid out and painted
    // before they are grabbed.
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    ok &= save(status.grab().toImage(), out.filePath("status-window.png"));
    // This code holds no pointer to the configuration window, so it is found by its object name
    // among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "MurmurlyConfigurationWindow") ok &= save(w->grab().toImage(), out.filePath("configuration-window.png"));

    return ok ? 0 : 1;
}
