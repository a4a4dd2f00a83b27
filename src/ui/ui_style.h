#pragma once
// Fonts and colours shared by the windows: sizes are device-independent pixels, so a
// size of 12 draws as large as the same size on the desktops the design came from.
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>

namespace murmurly::ui {

inline QFont font(int pixelSize, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

// The dimmed foreground of secondary texts.
inline QColor secondaryColor(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.55);
    return c;
}

inline QLabel* label(const QString& text, int pixelSize, QFont::Weight weight = QFont::Normal,
                     bool secondary = false) {
    auto* l = new QLabel(text);
    l->setFont(font(pixelSize, weight));
    l->setTextFormat(Qt::PlainText);
    if (secondary) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, secondaryColor(p));
        l->setPalette(p);
    }
    return l;
}

}  // namespace murmurly::ui
