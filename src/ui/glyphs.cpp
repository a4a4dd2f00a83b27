/*
 * Composes the tray symbols and the pill's microphone and padlock as filled vector paths, and
 * turns the tray symbols into pixmaps and icons. A state picks a path on a 16-unit grid, which the
 * painter scales to the asked size, laying a halo under the ink. The pill's glyphs are built in a
 * 9 x 13 box and mapped onto the caller's. Nothing is cached: each call builds its path anew.
 */
#include "ui/glyphs.h"

#include <QPainter>
#include <QPainterPathStroker>

namespace murmurly {

namespace {

// The area a stroke of the given width along path covers.
QPainterPath stroked(const QPainterPath& path, qreal width, Qt::PenCapStyle cap = Qt::RoundCap) {
    // The stroke becomes an outline to fill, so it can be united with or cut from other shapes.
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(path);
}

QPainterPath line(QPointF a, QPointF b) {
    QPainterPath p(a);
    p.lineTo(b);
    return p;
}

// Holder, stem and base of a microphone on the 16-unit grid.
QPainterPath microphoneStand(qreal width) {
    QPainterPath holder;
    holder.moveTo(3.5, 7.5);
    // Angles run counter-clockwise from three o'clock: left, bottom, right. The arc starts at
    // (3.5, 7.5), where the path already stands; otherwise arcTo would add a connecting line.
    holder.arcTo(QRectF(3.5, 3.0, 9.0, 9.0), 180, 180);
    QPainterPath result = stroked(holder, width);
    result = result.united(stroked(line({8, 12}, {8, 14.3}), width, Qt::FlatCap));
    result = result.united(stroked(line({5.6, 14.6}, {10.4, 14.6}), width));
    return result;
}

QPainterPath trayMicrophone(bool filled) {
    QPainterPath body;
    if (filled) {
        body.addRoundedRect(QRectF(5.0, 0.8, 6.0, 9.6), 3.0, 3.0);
    } else {
        // Inset by half the 1.4 stroke, so the outer edge matches the filled body's: 5.7 - 0.7 =
        // 5.0, and 4.6 + 1.4 = 6.0 wide.
        QPainterPath outline;
        outline.addRoundedRect(QRectF(5.7, 1.5, 4.6, 8.2), 2.3, 2.3);
        body = stroked(outline, 1.4);
    }
    return body.united(microphoneStand(1.4)).simplified();
}

QPainterPath trayWaveformCircle() {
    QPainterPath circle;
    circle.addEllipse(QPointF(8, 8), 7.3, 7.3);
    const qreal heights[] = {3.0, 6.4, 9.0, 6.4, 3.0};
    QPainterPath bars;
    for (int i = 0; i < 5; ++i) {
        const qreal x = 8 + (i - 2) * 2.4;
        const qreal h = heights[i];
        bars.addRoundedRect(QRectF(x - 0.7, 8 - h / 2, 1.4, h), 0.7, 0.7);
    }
    // The bars become holes 1.4 wide; the halo pen in trayIconPixmap reaches 0.75 into them from
    // both sides and so fills them with the light colour.
    return circle.subtracted(bars);
}

QPainterPath trayKeyboard() {
    QPainterPath frame;
    frame.addRoundedRect(QRectF(1.2, 3.7, 13.6, 8.8), 1.8, 1.8);
    QPainterPath result = stroked(frame, 1.3);
    QPainterPath keys;
    for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 4; ++col) {
            keys.addRect(QRectF(3.3 + col * 2.6, 5.6 + row * 2.3, 1.5, 1.4));
        }
    }
    keys.addRect(QRectF(5.2, 10.1, 5.6, 1.2));
    return result.united(keys);
}

QPainterPath trayWarningTriangle() {
    QPainterPath triangle;
    triangle.moveTo(8, 1.6);
    triangle.lineTo(14.9, 14.0);
    triangle.lineTo(1.1, 14.0);
    triangle.closeSubpath();
    // Rounded corners: the triangle grown by a round-joined stroke.
    QPainterPath shape = triangle.united(stroked(triangle, 1.2));
    // This hole is filled again in trayIconPixmap from the same numbers; change both together or
    // the mark no longer sits in its hole.
    QPainterPath mark;
    mark.addRoundedRect(QRectF(7.2, 5.4, 1.6, 4.9), 0.8, 0.8);
    mark.addEllipse(QPointF(8, 12.1), 0.95, 0.95);
    return shape.subtracted(mark);
}

QPainterPath trayGlyph(DictationState::Kind kind) {
    switch (kind) {
        case DictationState::Kind::idle: return trayMicrophone(false);
        case DictationState::Kind::recording: return trayMicrophone(true);
        case DictationState::Kind::transcribing: return trayWaveformCircle();
        case DictationState::Kind::inserting: return trayKeyboard();
        case DictationState::Kind::error: return trayWarningTriangle();
    }
    return trayMicrophone(false);
}

}  // namespace

QPainterPath microphoneGlyph(const QRectF& box) {
    // Designed in a 9 x 13 box.
    QPainterPath glyph;
    glyph.addRoundedRect(QRectF(2.4, 0.0, 4.2, 8.0), 2.1, 2.1);
    QPainterPath holder;
    holder.moveTo(0.75, 5.0);
    holder.arcTo(QRectF(0.75, 1.25, 7.5, 7.5), 180, 180);
    glyph = glyph.united(stroked(holder, 1.3));
    glyph = glyph.united(stroked(line({4.5, 9.6}, {4.5, 11.6}), 1.3, Qt::FlatCap));
    glyph = glyph.united(stroked(line({2.6, 12.2}, {6.4, 12.2}), 1.3));

    const qreal scale = std::min(box.width() / 9.0, box.height() / 13.0);
    QTransform t;
    // Points are scaled first, then moved, so the design's middle (4.5, 6.5) lands on the box's.
    // An 18 x 13 box at the origin gives scale 1 and a shift of 4.5 to the right.
    t.translate(box.center().x() - 4.5 * scale, box.center().y() - 6.5 * scale);
    t.scale(scale, scale);
    return t.map(glyph.simplified());
}

QPainterPath padlockGlyph(const QRectF& box) {
    // Designed in the microphone's 9 x 13 box: a shackle over a body.
    QPainterPath glyph;
    glyph.addRoundedRect(QRectF(0.5, 5.8, 8.0, 7.0), 1.4, 1.4);
    QPainterPath shackle;
    shackle.moveTo(2.3, 6.0);
    shackle.lineTo(2.3, 3.8);
    shackle.arcTo(QRectF(2.3, 1.6, 4.4, 4.4), 180, -180);
    shackle.lineTo(6.7, 6.0);
    // The flat ends at 6.0 lie within the body, which begins at 5.8, so no gap shows.
    glyph = glyph.united(stroked(shackle, 1.3, Qt::FlatCap));

    const qreal scale = std::min(box.width() / 9.0, box.height() / 13.0);
    QTransform t;
    t.translate(box.center().x() - 4.5 * scale, box.center().y() - 6.5 * scale);
    t.scale(scale, scale);
    return t.map(glyph.simplified());
}

QPixmap trayIconPixmap(DictationState::Kind kind, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 16.0, size / 16.0);

    const QPainterPath glyph = trayGlyph(kind);
    const bool warning = kind == DictationState::Kind::error;
    const QColor ink = warning ? QColor(0xF2, 0xA6, 0x1B) : QColor(0x24, 0x24, 0x24);
    const QColor halo = warning ? QColor(0x24, 0x24, 0x24, 230) : QColor(255, 255, 255, 210);

    // Halo before ink: the pen straddles the edge and the ink then covers its inner half, leaving
    // 0.75 units outside (1.5 pixels at size 32).
    painter.setPen(QPen(halo, warning ? 1.1 : 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(glyph);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawPath(glyph);
    // The 1.1 rim reaches only 0.55 into the 1.6-wide hole from each side, which would leave a
    // see-through strip down the mark.
    if (warning) {
        // The exclamation mark in the dark of the rim, so it reads on any panel.
        QPainterPath mark;
        mark.addRoundedRect(QRectF(7.2, 5.4, 1.6, 4.9), 0.8, 0.8);
        mark.addEllipse(QPointF(8, 12.1), 0.95, 0.95);
        painter.setBrush(halo);
        painter.drawPath(mark);
    }
    return pixmap;
}

QIcon trayIcon(DictationState::Kind kind) {
    QIcon icon;
    // Each size is drawn from the paths, not resampled from another pixmap.
    for (int size : {16, 20, 22, 24, 32, 48, 64}) icon.addPixmap(trayIconPixmap(kind, size));
    return icon;
}

}  // namespace murmurly
