#include "ui/tray_item.h"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "ui/controller_observation.h"
#include "ui/glyphs.h"
#include "core/menu_bar_controller.h"
#include "ui/status_view.h"

namespace murmurly {

struct TrayItem::Impl {
    std::shared_ptr<MenuBarController> controller;
    QSystemTrayIcon icon;
    QMenu menu;
    QAction* retry = nullptr;  // shown while a failed recording is kept
    std::unique_ptr<QWidget> popup;
    std::unique_ptr<ControllerObservation> observation;
    DictationState::Kind shownKind = DictationState::Kind::idle;

    explicit Impl(std::shared_ptr<MenuBarController> c) : controller(std::move(c)) {}

    void update() {
        retry->setVisible(controller->hasKeptRecording());
        updateIcon();
        // Earlier dictations still on their way while a new one records or waits.
        const std::string onTheirWay = controller->onTheirWayText();
        const QString tip = onTheirWay.empty() ? QStringLiteral("Murmurly")
                                               : QStringLiteral("Murmurly: ") + QString::fromStdString(onTheirWay);
        if (icon.toolTip() != tip) icon.setToolTip(tip);
    }

    void updateIcon() {
        const auto kind = controller->dictationState().kind();
        if (kind == shownKind && !icon.icon().isNull()) return;
        shownKind = kind;
        icon.setIcon(trayIcon(kind));
    }

    QWidget& ensurePopup() {
        if (popup) return *popup;
        // A thin frame sets the window off from whatever lies below it.
        auto* frame = new QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        frame->setFrameShape(QFrame::StyledPanel);
        popup.reset(frame);
        popup->setObjectName("MurmurlyStatusWindow");
        popup->setWindowTitle("Murmurly");
        auto* layout = new QVBoxLayout(popup.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        auto* view = new StatusView(*controller, popup.get());
        layout->addWidget(view);
        QObject::connect(view, &StatusView::finished, popup.get(), &QWidget::hide);
        return *popup;
    }

    // Next to the icon: below it when the icon is in the upper half of its screen, above
    // it otherwise, kept inside the screen's free area.
    void placePopup(QWidget& window) {
        window.adjustSize();
        const QSize size = window.size();
        const QRect anchor = icon.geometry();
        const QPoint pointer = QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : pointer);
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect area = screen->availableGeometry();
        const QRect target = anchor.isValid() ? anchor : QRect(pointer, QSize(1, 1));
        QPoint origin(target.left(), target.bottom() + 1);
        if (target.center().y() > area.center().y()) origin.setY(target.top() - size.height());
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
        window.move(origin);
    }
};

TrayItem::TrayItem(std::shared_ptr<MenuBarController> controller) : impl_(std::make_unique<Impl>(std::move(controller))) {
    Impl& d = *impl_;
    d.icon.setToolTip("Murmurly");
    d.updateIcon();

    d.retry = d.menu.addAction(QObject::tr("Retry"));
    d.retry->setObjectName("retryAction");
    QObject::connect(d.retry, &QAction::triggered, [this] {
        try {
            impl_->controller->retryKeptRecording();
        } catch (const Failure<RecordingKeepingError>& failure) {
            impl_->icon.showMessage("Murmurly", QString::fromStdString(failure.what()), QSystemTrayIcon::Information,
                                    4000);
        }
    });
    QObject::connect(d.menu.addAction(QObject::tr("Configure")), &QAction::triggered,
                     [this] { impl_->controller->showConfiguration(); });
    QObject::connect(d.menu.addAction(QObject::tr("Quit")), &QAction::triggered,
                     [this] { impl_->controller->quitApp(); });
    d.icon.setContextMenu(&d.menu);
    QObject::connect(&d.icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) openStatusWindow();
    });

    d.update();
    d.observation = std::make_unique<ControllerObservation>(*d.controller, [this] { impl_->update(); });
    d.icon.show();
}

TrayItem::~TrayItem() {
    impl_->observation.reset();
    impl_->popup.reset();
}

bool TrayItem::isSystemTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayItem::openStatusWindow() {
    impl_->controller->refreshStatus();
    QWidget& window = impl_->ensurePopup();
    impl_->placePopup(window);
    window.show();
    window.raise();
}

TrayItem::Rect TrayItem::iconRect() const {
    const QRect r = impl_->icon.geometry();
    return Rect{r.x(), r.y(), r.width(), r.height()};
}

DictationState::Kind TrayItem::shownIcon() const { return impl_->shownKind; }

std::vector<std::string> TrayItem::menuEntries() const {
    std::vector<std::string> entries;
    for (QAction* action : impl_->menu.actions())
        if (action->isVisible()) entries.push_back(action->text().toStdString());
    return entries;
}

}  // namespace murmurly
