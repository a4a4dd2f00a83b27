#pragma once
// The tray item's window: the status line, "Retry" while a failed recording is kept, the
// transcripts of this run with "Copy" each and "Clear", "Configure" and "Quit".
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "ui/controller_observation.h"

namespace murmurly {

class StatusView : public QWidget {
    Q_OBJECT
public:
    explicit StatusView(MenuBarController& controller, QWidget* parent = nullptr);
    ~StatusView() override;

    // "Status: " and the controller's status text.
    QString statusLine() const { return status_->text(); }
    // Why the transcription settings cannot be sent; empty (and hidden) when they can.
    QString settingsProblemLine() const { return settingsProblem_->isHidden() ? QString() : settingsProblem_->text(); }
    // The transcripts listed, newest first.
    QStringList listedTranscripts() const;

signals:
    // A button was used: the window holding the view may close.
    void finished();

protected:
    // Opening the window reads the settings again: the file may have changed meanwhile.
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showTranscripts();

    MenuBarController& controller_;
    QLabel* status_;
    QLabel* settingsProblem_;
    QWidget* retry_;
    QLabel* retryProblem_;
    QWidget* transcripts_;
    QVBoxLayout* transcriptRows_;
    QStringList shownTranscripts_;
    std::unique_ptr<ControllerObservation> observation_;
};

}  // namespace murmurly
