#pragma once
// The recording pill's content: the microphone and five level bars, "Transcribing", or a
// one-line message, on a dark translucent capsule; the words received so far of a dictation
// sent in parts beside the bars or in place of "Transcribing".
#include <QElapsedTimer>
#include <QPainterPath>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <utility>
#include <vector>

#include "core/recording_hud_model.h"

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
    // The capsule, its outline and (recording) the microphone; then the bars over them.
    static void paintBackdrop(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode, size_t bars);
    static void paintBars(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode,
                          const std::vector<double>& barHeights);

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
    bool frameQueued_ = false;
    QElapsedTimer since_;      // since the bands last changed
    QElapsedTimer lastFrame_;
    // The recording layout without its bars, for the view's size and bar count.
    QPixmap backdrop_;
    std::pair<QSize, size_t> backdropFor_;
};

}  // namespace murmurly
