#include "app/status_view.h"

#include <QVBoxLayout>

#include "app/menu_bar_controller.h"
#include "app/ui_style.h"
#include "config/transcription_settings.h"

namespace murmurly {

namespace {

// A button drawn as plain text across the full width, its text at the leading edge.
QPushButton* plainButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { text-align: left; border: none; padding: 0; background: transparent; }"
                          "QPushButton:hover { color: palette(highlight); }");
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

}  // namespace

StatusView::StatusView(MenuBarController& controller, QWidget* parent) : QWidget(parent), controller_(controller) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);
    setMinimumWidth(220);

    status_ = ui::label(QString(), 12, QFont::DemiBold);
    status_->setObjectName("statusLine");
    status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(status_);

    // A transcription setting the server would be refused, said before anyone speaks.
    settingsProblem_ = ui::label(QString(), 11);
    settingsProblem_->setObjectName("settingsProblem");
    settingsProblem_->setWordWrap(true);
    settingsProblem_->setMaximumWidth(320);
    settingsProblem_->hide();
    layout->addWidget(settingsProblem_);

    auto* configure = plainButton(tr("Configure"));
    configure->setObjectName("configureButton");
    layout->addWidget(configure);
    auto* quit = plainButton(tr("Quit"));
    quit->setObjectName("quitButton");
    layout->addWidget(quit);

    connect(configure, &QPushButton::clicked, this, [this] {
        emit finished();
        controller_.showConfiguration();
    });
    connect(quit, &QPushButton::clicked, this, [this] {
        emit finished();
        controller_.quitApp();
    });

    observation_ = std::make_unique<ControllerObservation>(controller_, [this] { refresh(); });
    refresh();
}

StatusView::~StatusView() = default;

void StatusView::refresh() {
    status_->setText(tr("Status: ") + QString::fromStdString(controller_.statusText()));
    // The rule and the values of the next request (the settings file is read afresh).
    const auto problem = settingsProblem(controller_.config().transcriptionSettings());
    settingsProblem_->setText(problem ? QString::fromStdString(*problem) : QString());
    settingsProblem_->setVisible(problem.has_value());
}

void StatusView::showEvent(QShowEvent* event) {
    refresh();
    QWidget::showEvent(event);
}

}  // namespace murmurly

// The meta-object code in this object file, so linking the pill alone needs no other view.
#include "moc_status_view.cpp"
