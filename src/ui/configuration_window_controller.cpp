#include "ui/configuration_window_controller.h"

#include <QGuiApplication>
#include <QFrame>
#include <QScreen>
#include <QScrollArea>
#include <algorithm>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/configuration_view.h"

namespace murmurly {

namespace {
constexpr int windowWidth = 560;
constexpr int windowHeight = 520;
// A laptop's 768 pixels less a panel and the title bar: taller content scrolls.
constexpr int tallestWindow = 700;
}  // namespace

struct ConfigurationWindowController::Impl {
    std::unique_ptr<QWidget> window;
    QScrollArea* scroll = nullptr;
    ConfigurationView* view = nullptr;
    KeyNaming keyName;

    void create() {
        window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                        Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
        window->setObjectName("MurmurlyConfigurationWindow");
        window->setWindowTitle(QCoreApplication::translate("ConfigurationWindow", "Murmurly Configuration"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        scroll = new QScrollArea;
        scroll->setObjectName("configurationScroll");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        layout->addWidget(scroll);
        window->setFixedSize(windowWidth, windowHeight);
    }

    // As tall as the content, within the window's bounds and the screen's free height.
    int height(int needed) const {
        int tallest = tallestWindow;
        if (QScreen* screen = QGuiApplication::primaryScreen())
            tallest = std::min(tallest, std::max(windowHeight, screen->availableGeometry().height() - 40));
        return std::clamp(needed, windowHeight, tallest);
    }

    void centre() {
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = screen->availableGeometry();
        window->move(area.x() + (area.width() - window->width()) / 2, area.y() + (area.height() - window->height()) / 2);
    }
};

ConfigurationWindowController::ConfigurationWindowController(KeyNaming keyName) : impl_(std::make_unique<Impl>()) {
    impl_->keyName = std::move(keyName);
}

ConfigurationWindowController::~ConfigurationWindowController() {
    if (impl_->view) impl_->view->detach();
}

void ConfigurationWindowController::show(MenuBarController& controller) {
    Impl& d = *impl_;
    const bool created = !d.window;
    if (created) d.create();

    if (d.view) {
        d.view->detach();
        // Out of the scroll area (whose next setWidget() would delete it at once), still the
        // window's: a save's answer may be on its way to it, and it goes with the window at
        // the latest.
        d.scroll->takeWidget();
        d.view->setParent(d.window.get());
        d.view->hide();
        d.view->deleteLater();
    }
    d.view = new ConfigurationView(controller);
    d.view->nameKeysWith(d.keyName);
    d.scroll->setWidget(d.view);
    // The window keeps its size unless the content would not fit; past the tallest window
    // the content scrolls.
    d.window->setFixedSize(windowWidth, d.height(d.view->minimumSizeHint().height()));
    if (created) d.centre();
    d.view->appear();

    d.window->show();
    d.window->raise();
    d.window->activateWindow();
}

void ConfigurationWindowController::showAskingForTriggerKey(MenuBarController& controller) {
    show(controller);
    if (impl_->view) impl_->view->askForTriggerKey();
}

}  // namespace murmurly
