#include "ui/status_view.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "core/menu_bar_controller.h"
#include "ui/ui_style.h"
#include "core/transcription_settings.h"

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

    // A recording whose upload failed waits here to be sent again.
    retry_ = new QWidget;
    auto* retryLayout = new QVBoxLayout(retry_);
    retryLayout->setContentsMargins(0, 0, 0, 0);
    retryLayout->setSpacing(4);
    auto* kept = ui::label(tr("A recording whose transcription failed is kept."), 11, QFont::Normal, true);
    kept->setWordWrap(true);
    kept->setMaximumWidth(320);
    retryLayout->addWidget(kept);
    auto* retry = plainButton(tr("Retry"));
    retry->setObjectName("retryButton");
    retryLayout->addWidget(retry);
    retryProblem_ = ui::label(QString(), 11);
    retryProblem_->setObjectName("retryProblem");
    retryProblem_->setWordWrap(true);
    retryProblem_->setMaximumWidth(320);
    retryProblem_->hide();
    retryLayout->addWidget(retryProblem_);
    retry_->hide();
    layout->addWidget(retry_);

    // The transcripts of this run: words that went to the wrong window can be copied again.
    transcripts_ = new QWidget;
    auto* transcriptsLayout = new QVBoxLayout(transcripts_);
    transcriptsLayout->setContentsMargins(0, 0, 0, 0);
    transcriptsLayout->setSpacing(4);
    auto* heading = new QHBoxLayout;
    heading->addWidget(ui::label(tr("Recent transcripts"), 11, QFont::DemiBold, true), 1);
    auto* clear = new QPushButton(tr("Clear"));
    clear->setObjectName("clearTranscriptsButton");
    clear->setFlat(true);
    clear->setCursor(Qt::PointingHandCursor);
    heading->addWidget(clear);
    transcriptsLayout->addLayout(heading);
    transcriptRows_ = new QVBoxLayout;
    transcriptRows_->setSpacing(2);
    transcriptsLayout->addLayout(transcriptRows_);
    transcripts_->hide();
    layout->addWidget(transcripts_);

    connect(retry, &QPushButton::clicked, this, [this] {
        try {
            controller_.retryKeptRecording();
            retryProblem_->hide();
            emit finished();
        } catch (const Failure<RecordingKeepingError>& failure) {
            retryProblem_->setText(QString::fromStdString(failure.what()));
            retryProblem_->show();
        }
    });
    connect(clear, &QPushButton::clicked, this, [this] { controller_.clearRecentTranscripts(); });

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

QStringList StatusView::listedTranscripts() const { return shownTranscripts_; }

void StatusView::showTranscripts() {
    QStringList texts;
    for (const auto& entry : controller_.recentTranscripts()) texts << QString::fromStdString(entry.text);
    if (texts == shownTranscripts_) return;
    shownTranscripts_ = texts;
    while (QLayoutItem* item = transcriptRows_->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* inner = row->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    for (const QString& text : texts) {
        auto* row = new QHBoxLayout;
        // One line each, cut to fit; the whole text shows on hovering.
        const QString oneLine = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
        auto* shown = ui::label(QString(), 11);
        shown->setObjectName("recentTranscript");
        shown->setText(QFontMetrics(shown->font()).elidedText(oneLine, Qt::ElideRight, 240));
        shown->setToolTip(text);
        row->addWidget(shown, 1);
        auto* copy = new QPushButton(tr("Copy"));
        copy->setObjectName("copyTranscriptButton");
        copy->setFlat(true);
        copy->setCursor(Qt::PointingHandCursor);
        connect(copy, &QPushButton::clicked, this, [this, copy, text] {
            controller_.copyToClipboard(text.toStdString());
            copy->setText(tr("Copied"));
        });
        row->addWidget(copy);
        transcriptRows_->addLayout(row);
    }
    transcripts_->setVisible(!texts.isEmpty());
}

void StatusView::refresh() {
    const std::string onTheirWay = controller_.onTheirWayText();
    status_->setText(tr("Status: ") + QString::fromStdString(controller_.statusText()) +
                     (onTheirWay.empty() ? QString() : QStringLiteral(" (") + QString::fromStdString(onTheirWay) + ")"));
    retry_->setVisible(controller_.hasKeptRecording());
    if (!retry_->isVisible()) retryProblem_->hide();
    showTranscripts();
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
