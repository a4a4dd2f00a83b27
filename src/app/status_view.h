#pragma once
// The tray item's window: the status line, "Configure" and "Quit".
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "app/controller_observation.h"

namespace murmurly {

class StatusView : public QWidget {
    Q_OBJECT
public:
    explicit StatusView(MenuBarController& controller, QWidget* parent = nullptr);
    ~StatusView() override;

    // "Status: " and the controller's status text.
    QString statusLine() const { return status_->text(); }

signals:
    // A button was used: the window holding the view may close.
    void finished();

private:
    void refresh();

    MenuBarController& controller_;
    QLabel* status_;
    std::unique_ptr<ControllerObservation> observation_;
};

}  // namespace murmurly
