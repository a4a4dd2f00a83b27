#include "ui/recording_hud_window_controller.h"

#include <QCursor>
#include <QPainterPath>
#include <QGuiApplication>
#include <QRegion>
#include <QScreen>
#include <QWidget>

#include "core/recording_hud_model.h"
#include "ui/recording_hud_view.h"

namespace murmurly {

namespace {

HUDRect toRect(const QRect& r) { return HUDRect{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

struct RecordingHUDWindowController::Impl {
    std::function<bool()> desktopComposites;
    RecordingHUDModel model;
    RecordingHUDMode mode = RecordingHUDMode::recording();
    std::unique_ptr<QWidget> panel;
    RecordingHUDView* view = nullptr;

    QWidget& ensurePanel() {
        if (panel) return *panel;
        panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                       Qt::WindowDoesNotAcceptFocus |
                                                       Qt::WindowTransparentForInput |
                                                       Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint);
        panel->setObjectName("RecordingHUDPanel");
        panel->setWindowTitle("Murmurly");
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
        panel->setAttribute(Qt::WA_TranslucentBackground);
        panel->setAttribute(Qt::WA_TransparentForMouseEvents);
        panel->setAttribute(Qt::WA_X11DoNotAcceptFocus);
        panel->setAttribute(Qt::WA_AlwaysStackOnTop);
        panel->setFocusPolicy(Qt::NoFocus);
        view = new RecordingHUDView(model, panel.get());
        panel->setFixedSize(recordingHUDPanelWidth(mode), recordingHUDPanelHeight);
        view->setGeometry(panel->rect());
        return *panel;
    }

    // Sizes the panel for a mode and puts it under the pointer.
    void resizePanel(const RecordingHUDMode& forMode) {
        QWidget& p = ensurePanel();
        p.setFixedSize(recordingHUDPanelWidth(forMode), recordingHUDPanelHeight);
        view->setGeometry(p.rect());
        place();
    }

    void place() {
        QWidget& p = ensurePanel();
        const QList<QScreen*> screens = QGuiApplication::screens();
        std::vector<HUDRect> rects;
        std::optional<size_t> primary;
        for (qsizetype i = 0; i < screens.size(); ++i) {
            rects.push_back(toRect(screens[i]->geometry()));
            if (screens[i] == QGuiApplication::primaryScreen()) primary = static_cast<size_t>(i);
        }
        const QPoint pointer = QCursor::pos();
        const auto index = recordingHUDScreenIndex(rects, pointer.x(), pointer.y(), primary);
        if (!index) return;  // no screen: nowhere to put it
        const HUDRect frame = recordingHUDPanelFrame(rects[*index], p.width(), p.height());
        // The window goes to that screen before it moves: a hidden window keeps the screen it
        // was last shown on, and Qt 6.8 shows it again at its last place there, dropping
        // a move to another screen made while it was hidden.
        p.setScreen(screens[static_cast<qsizetype>(*index)]);
        p.move(frame.x, frame.y);
    }

    // Without a compositor the translucent corners would show black: cut the window to
    // the capsule instead. With one, the antialiased edge is kept.
    void shape() {
        QWidget& p = ensurePanel();
        if (!desktopComposites || desktopComposites()) {
            p.clearMask();
        } else {
            p.setMask(QRegion(view->capsulePath().toFillPolygon().toPolygon()));
        }
    }

    bool hasScreen() const { return !QGuiApplication::screens().isEmpty(); }
};

RecordingHUDWindowController::RecordingHUDWindowController(std::function<bool()> desktopComposites)
    : impl_(std::make_unique<Impl>()) {
    impl_->desktopComposites = std::move(desktopComposites);
}

RecordingHUDWindowController::~RecordingHUDWindowController() = default;

void RecordingHUDWindowController::show() {
    impl_->resizePanel(impl_->mode);
    if (!impl_->hasScreen()) return;
    impl_->place();
    impl_->shape();
    QWidget& panel = *impl_->panel;
    panel.show();
    panel.raise();
}

void RecordingHUDWindowController::hide() { impl_->ensurePanel().hide(); }

void RecordingHUDWindowController::setMode(const RecordingHUDMode& mode) {
    impl_->mode = mode;
    impl_->model.setMode(mode);
    impl_->resizePanel(mode);
    if (impl_->panel->isVisible()) impl_->shape();
}

void RecordingHUDWindowController::update(float level) {
    impl_->model.setBands(std::vector<float>(recordingHUDBandCount, clampedHUDLevel(level)));
}

void RecordingHUDWindowController::update(const std::vector<float>& bands) {
    auto normalized = normalizedHUDBands(bands);
    if (normalized.empty()) return;
    impl_->model.setBands(std::move(normalized));
}

const RecordingHUDModel& RecordingHUDWindowController::model() const { return impl_->model; }

bool RecordingHUDWindowController::isVisible() const { return impl_->panel && impl_->panel->isVisible(); }

}  // namespace murmurly
