#pragma once
// The recording pill's content: the microphone and five level bars, "Transcribing", or a
// one-line message, on a dark translucent capsule.
#include <QElapsedTimer>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "app/recording_hud_model.h"

namespace murmurly {

class RecordingHUDView : public QWidget {
    Q_OBJECT
public:
    explicit RecordingHUDView(RecordingHUDModel& model, QWidget* parent = nullptr);
    ~RecordingHUDView() override;

    // The capsule's outline inside the view's rectangle (also the panel's shape).
    QPainterPath capsulePath() const;
    // The bar heights as drawn at this moment (they follow the bands with an 80 ms ease-out,
    // in frames at most 30 a second; a frame that would look the same is not drawn).
    const std::vector<double>& displayedBarHeights() const { return displayed_; }

    // Draws the pill for a mode and bar heights into painter over a rectangle of size.
    static void paintPill(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode,
                          const std::vector<double>& barHeights);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void modelChanged();
    void frame();

    RecordingHUDModel& model_;
    RecordingHUDModel::ObserverToken token_;
    RecordingHUDMode shownMode_;
    std::vector<float> shownBands_;
    std::vector<double> from_;
    std::vector<double> target_;
    std::vector<double> displayed_;
    // The heights of the last frame drawn, on the grid a change must cross to be seen.
    std::vector<long> drawn_;
    QTimer frameTimer_;
    QElapsedTimer since_;
};

}  // namespace murmurly
