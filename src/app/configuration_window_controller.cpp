/*
 * Keeps one configuration window and puts a new ConfigurationView in it at each show(). The window
 * is made at the first show() and reused, so its position lasts, while the view is replaced and
 * then told to appear(). Settings given through useTranscriptionSettings() are copied into each
 * view made afterwards.
 */
#include "app/configuration_window_controller.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "app/configuration_view.h"

namespace murmurly {

namespace {
constexpr int windowWidth = 560;
constexpr int windowHeight = 520;
}  // namespace

struct ConfigurationWindowController::Impl {
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child; this pointer only tracks the current view.
    ConfigurationView* view = nullptr;
    std::optional<TranscriptionSettingsPlace> settings;

    void create() {
        window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                        Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
        window->setObjectName("MurmurlyConfigurationWindow");
        window->setWindowTitle("Murmurly Configuration");
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        window->setFixedSize(windowWidth, windowHeight);
    }

    void centre() {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = screen->availableGeometry();
        // On a 1920 x 1040 area at the origin, a 560 x 520 window lands at 680, 260.
        window->move(area.x() + (area.width() - window->width()) / 2, area.y() + (area.height() - window->height()) / 2);
    }
};

ConfigurationWindowController::ConfigurationWindowController() : impl_(std::make_unique<Impl>()) {}

ConfigurationWindowController::~ConfigurationWindowController() {
    if (impl_->view) impl_->view->detach();
}

void ConfigurationWindowController::useTranscriptionSettings(std::shared_ptr<PreferencesStoring> preferences,
                                                             std::map<std::string, std::string> environment) {
    impl_->settings = TranscriptionSettingsPlace{std::move(preferences), std::move(environment)};
}

void ConfigurationWindowController::show(MenuBarController& controller) {
    Impl& d = *impl_;
    const bool created = !d.window;
    if (created) d.create();

    // The old view stops observing first, and hiding it takes it out of the layout's size.
    // deleteLater() puts off its destruction until control is back in the event loop.
    if (d.view) {
        d.view->detach();
        d.view->hide();
        d.view->deleteLater();
    }
    d.view = new ConfigurationView(controller, d.settings, d.window.get());
    d.window->layout()->addWidget(d.view);
    // The window keeps its size unless the content would not fit.
    const int needed = d.view->minimumSizeHint().height();
    d.window->setFixedSize(windowWidth, std::max(windowHeight, needed));
    // Centred after the height is final, and only once, so a window the user moved stays put.
    if (created) d.centre();
    d.view->appear();

    d.window->show();
    d.window->raise();
    d.window->activateWindow();
}

}  // namespace murmurly
