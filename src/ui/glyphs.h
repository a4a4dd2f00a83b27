#pragma once
// Our own glyphs, drawn with painter paths: the pill's microphone and the tray icons.
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>

#include "core/dictation_state.h"

namespace murmurly {

// The filled microphone of the recording pill, fitted (aspect kept) into box.
QPainterPath microphoneGlyph(const QRectF& box);
// A padlock in the same box: the recording is locked on.
QPainterPath padlockGlyph(const QRectF& box);

// The tray item's symbol for a state, on a 16-unit grid scaled to size pixels: idle a
// microphone, recording a filled microphone, transcribing a waveform in a circle,
// inserting a keyboard, error a warning triangle. A light halo keeps the dark symbols
// legible on dark panels; the warning triangle is amber with a dark rim.
QPixmap trayIconPixmap(DictationState::Kind kind, int size);
// Every size a tray host may ask for (16 to 64 pixels).
QIcon trayIcon(DictationState::Kind kind);

}  // namespace murmurly
