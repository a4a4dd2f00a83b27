#include "ui/recording_hud_view.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QEasingCurve>
#include <algorithm>
#include <cmath>

#include "ui/glyphs.h"

namespace murmurly {

namespace {

constexpr qreal horizontalPadding = 12;
constexpr qreal verticalPadding = 7;
constexpr qreal barWidth = 4;
constexpr qreal barSpacing = 4;
constexpr qreal barGroupHeight = 18;
constexpr qreal glyphSpacing = 8;
// The microphone as a semibold 11 glyph would stand.
constexpr qreal glyphWidth = 9;
constexpr qreal glyphHeight = 13;
constexpr int animationMilliseconds = 80;
// At most 30 frames a second. A change of the bands is drawn on the event loop's next
// pass, as it would stand one frame later; while the changes keep coming (the level poll
// runs at 30 a second) they drive the frames, and only when they stop does a timer carry
// the ease to its end.
constexpr int frameMilliseconds = 33;
constexpr int catchUpMilliseconds = 50;
// Height changes smaller than a quarter of a pixel do not show on the screen.
constexpr double visibleStep = 0.25;

QFont pillFont() {
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

qreal contentHeight(const RecordingHUDMode& mode) {
    if (mode.kind == RecordingHUDMode::Kind::recording) return std::max(barGroupHeight, glyphHeight);
    return QFontMetricsF(pillFont()).height();
}

QRectF capsuleRect(const QSizeF& size, const RecordingHUDMode& mode) {
    const qreal height = contentHeight(mode) + 2 * verticalPadding;
    return QRectF(0, (size.height() - height) / 2, size.width(), height);
}

// The left edge of the microphone and bars: centred alone, at the start beside words.
qreal recordingGroupLeft(const QRectF& content, const RecordingHUDMode& mode, size_t bars) {
    const qreal count = static_cast<qreal>(bars);
    const qreal groupWidth = count > 0 ? count * barWidth + (count - 1) * barSpacing : 0;
    const qreal total = glyphWidth + glyphSpacing + groupWidth;
    return mode.words.empty() ? content.center().x() - total / 2 : content.left();
}

constexpr qreal wordsSpacing = 12;

// The words so far on one line in area, their start cut with an ellipsis: the newest words
// are the ones the user wants to see.
void drawWords(QPainter& painter, const QRectF& area, const std::string& words) {
    const QFont font = pillFont();
    const QFontMetricsF metrics(font);
    const QString shown = metrics.elidedText(QString::fromStdString(words), Qt::ElideLeft, area.width());
    painter.save();
    painter.setFont(font);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.95));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter.restore();
}

// One line of text centred in area: shrunk down to minimumScale of its size if that makes
// it fit, then cut with an ellipsis.
void drawFittedText(QPainter& painter, const QRectF& area, const QString& text, qreal minimumScale) {
    const QFont font = pillFont();
    const QFontMetricsF metrics(font);
    const qreal natural = metrics.horizontalAdvance(text);
    const qreal scale = natural > area.width() ? std::max(minimumScale, area.width() / natural) : 1.0;
    const qreal available = area.width() / scale;
    const QString shown = natural * scale > area.width() ? metrics.elidedText(text, Qt::ElideRight, available) : text;

    painter.save();
    painter.setFont(font);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.95));
    painter.translate(area.center());
    painter.scale(scale, scale);
    const qreal width = metrics.horizontalAdvance(shown);
    const QRectF box(-width / 2, -metrics.height() / 2, width, metrics.height());
    painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, shown);
    painter.restore();
}

// CSS "ease-out": cubic Bezier (0, 0, 0.58, 1).
QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

// Where the bars stand (at their tallest), with a pixel's margin for antialiasing: a new
// frame repaints only this, which keeps each paint to a few small fills.
QRect barsArea(const QSizeF& size, const RecordingHUDMode& mode, size_t bars) {
    const QRectF capsule = capsuleRect(size, mode);
    const QRectF content = capsule.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const qreal count = static_cast<qreal>(bars);
    const qreal groupWidth = count > 0 ? count * barWidth + (count - 1) * barSpacing : 0;
    const qreal left = recordingGroupLeft(content, mode, bars) + glyphWidth + glyphSpacing;
    const qreal tallest = recordingHUDBarHeight(1.0f);
    return QRectF(left, content.center().y() - tallest / 2, groupWidth, tallest).toAlignedRect().adjusted(-1, -1, 1, 1);
}

std::vector<long> onGrid(const std::vector<double>& heights) {
    std::vector<long> grid;
    grid.reserve(heights.size());
    for (double h : heights) grid.push_back(std::lround(h / visibleStep));
    return grid;
}

std::vector<double> heightsFor(const std::vector<float>& bands) {
    std::vector<double> heights;
    heights.reserve(bands.size());
    for (float v : bands) heights.push_back(recordingHUDBarHeight(v));
    return heights;
}

}  // namespace

RecordingHUDView::RecordingHUDView(RecordingHUDModel& model, QWidget* parent)
    : QWidget(parent), model_(model), shownMode_(model.mode()), shownBands_(model.bands()) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    displayed_ = target_ = from_ = heightsFor(shownBands_);
    drawn_ = onGrid(displayed_);
    frameTimer_.setSingleShot(true);
    connect(&frameTimer_, &QTimer::timeout, this, [this] { frame(); });
    token_ = model_.addObserver([this] { modelChanged(); });
}

RecordingHUDView::~RecordingHUDView() { model_.removeObserver(token_); }

void RecordingHUDView::modelChanged() {
    if (!(model_.mode() == shownMode_)) {
        shownMode_ = model_.mode();
        backdrop_ = QPixmap();  // the glyph may have changed (a locked recording)
        update();
    }
    if (model_.bands() == shownBands_) return;
    shownBands_ = model_.bands();
    target_ = heightsFor(shownBands_);
    if (displayed_.size() != target_.size()) {
        // Bars appear or vanish at once; only heights animate.
        frameTimer_.stop();
        displayed_ = from_ = target_;
        drawn_ = onGrid(displayed_);
        update();
        return;
    }
    // The next frame eases from where the bars stand towards the new heights.
    from_ = displayed_;
    since_.start();
    if (frameQueued_) return;
    const qint64 sinceLast = lastFrame_.isValid() ? lastFrame_.elapsed() : frameMilliseconds;
    if (sinceLast >= frameMilliseconds) {
        frameQueued_ = true;
        frameTimer_.stop();
        QMetaObject::invokeMethod(this, [this] { frame(); }, Qt::QueuedConnection);
    } else {
        frameTimer_.start(static_cast<int>(frameMilliseconds - sinceLast));
    }
}

void RecordingHUDView::frame() {
    frameQueued_ = false;
    lastFrame_.start();
    const double t = std::min(1.0, (since_.elapsed() + frameMilliseconds) / double(animationMilliseconds));
    static const QEasingCurve curve = easeOut();
    const double eased = t >= 1.0 ? 1.0 : curve.valueForProgress(t);
    for (size_t i = 0; i < displayed_.size(); ++i) displayed_[i] = from_[i] + (target_[i] - from_[i]) * eased;
    if (t < 1.0) {
        frameTimer_.start(catchUpMilliseconds);
    } else {
        frameTimer_.stop();
    }
    auto grid = onGrid(displayed_);
    if (grid == drawn_) return;  // would look the same
    drawn_ = std::move(grid);
    if (shownMode_.kind == RecordingHUDMode::Kind::recording) update(barsArea(size(), shownMode_, displayed_.size()));
}

QPainterPath RecordingHUDView::capsulePath() const {
    const QRectF rect = capsuleRect(size(), model_.mode());
    QPainterPath path;
    path.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    return path;
}

void RecordingHUDView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const RecordingHUDMode& mode = model_.mode();
    if (mode.kind != RecordingHUDMode::Kind::recording) {
        paintPill(painter, size(), mode, displayed_);
        return;
    }
    // The capsule and the glyph stay as they are while the bars move: drawn once,
    // then copied under each frame's bars.
    const qreal ratio = devicePixelRatioF();
    if (backdrop_.isNull() || backdropFor_ != std::make_pair(size(), displayed_.size()) ||
        backdrop_.devicePixelRatio() != ratio) {
        backdrop_ = QPixmap((QSizeF(size()) * ratio).toSize());
        backdrop_.setDevicePixelRatio(ratio);
        backdrop_.fill(Qt::transparent);
        QPainter into(&backdrop_);
        paintBackdrop(into, size(), mode, displayed_.size());
        backdropFor_ = {size(), displayed_.size()};
    }
    painter.drawPixmap(0, 0, backdrop_);
    paintBars(painter, size(), mode, displayed_);
}

namespace {

// Where the recording layout's glyph starts and the bars' vertical middle.
std::pair<qreal, qreal> recordingOrigin(const QSizeF& size, const RecordingHUDMode& mode, size_t bars) {
    const QRectF capsule = capsuleRect(size, mode);
    const QRectF content = capsule.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    return {recordingGroupLeft(content, mode, bars), content.center().y()};
}

}  // namespace

void RecordingHUDView::paintBackdrop(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode,
                                     size_t bars) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = capsuleRect(size, mode);
    QPainterPath background;
    background.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.fillPath(background, QColor::fromRgbF(0, 0, 0, 0.78));

    // The outline lies inside the capsule: its centre line is half a point in.
    const QRectF strokeRect = capsule.adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.14), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(strokeRect, strokeRect.height() / 2, strokeRect.height() / 2);

    if (mode.kind != RecordingHUDMode::Kind::recording) return;
    const auto [left, midY] = recordingOrigin(size, mode, bars);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.92));
    const QRectF glyphBox(left, midY - glyphHeight / 2, glyphWidth, glyphHeight);
    painter.drawPath(mode.locked ? padlockGlyph(glyphBox) : microphoneGlyph(glyphBox));
    if (mode.words.empty()) return;
    const QRectF content = capsule.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    const qreal count = static_cast<qreal>(bars);
    const qreal groupWidth = count > 0 ? count * barWidth + (count - 1) * barSpacing : 0;
    const qreal wordsLeft = left + glyphWidth + glyphSpacing + groupWidth + wordsSpacing;
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawWords(painter, QRectF(wordsLeft, content.top(), content.right() - wordsLeft, content.height()), mode.words);
}

void RecordingHUDView::paintBars(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode,
                                 const std::vector<double>& barHeights) {
    painter.setRenderHint(QPainter::Antialiasing);
    const auto [left, midY] = recordingOrigin(size, mode, barHeights.size());
    // Bars are centred on the group's middle and may stand taller than it, unclipped.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.95));
    qreal x = left + glyphWidth + glyphSpacing;
    for (double h : barHeights) {
        const QRectF bar(x, midY - h / 2, barWidth, h);
        const qreal radius = std::min(barWidth, h) / 2;
        painter.drawRoundedRect(bar, radius, radius);
        x += barWidth + barSpacing;
    }
}

void RecordingHUDView::paintPill(QPainter& painter, const QSizeF& size, const RecordingHUDMode& mode,
                                 const std::vector<double>& barHeights) {
    paintBackdrop(painter, size, mode, barHeights.size());
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF capsule = capsuleRect(size, mode);
    const QRectF content = capsule.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
    switch (mode.kind) {
        case RecordingHUDMode::Kind::recording:
            paintBars(painter, size, mode, barHeights);
            break;
        case RecordingHUDMode::Kind::transcribing:
            if (!mode.words.empty()) drawWords(painter, content, mode.words);
            else drawFittedText(painter, content, QApplication::translate("RecordingHUDView", "Transcribing"), 0.85);
            break;
        case RecordingHUDMode::Kind::message:
            drawFittedText(painter, content, QString::fromStdString(mode.text), 0.75);
            break;
    }
}

}  // namespace murmurly

// The meta-object code in this object file, so linking the pill alone needs no other view.
#include "moc_recording_hud_view.cpp"
