// SPDX-License-Identifier: MIT
// Conversion from dialog units to pixels, from the metrics of the dialog font.
#pragma once

#include <QFont>
#include <QRect>

namespace fw {

// The font a dialog template names. The classic dialog face "MS Shell Dlg" (and
// "MS Sans Serif") does not exist on Linux: it is mapped to the platform's default
// sans-serif family (fontconfig's "sans-serif", DejaVu Sans on Debian) at the same
// point size. Any other face is used as named, with a sans-serif fallback.
QFont DialogFont(const char* face, int pointSize);

// Dialog base units: the average character width and the character height of a font.
// The width is measured the classic way: the width of the 52 letters A-Z a-z divided
// by 52, rounded; the height is the font's height.
struct DialogBaseUnits {
    int charWidth = 0;
    int charHeight = 0;

    static DialogBaseUnits FromFont(const QFont& font);

    // x * charWidth / 4 and y * charHeight / 8, rounded to the nearest pixel.
    int ToPixelsX(int dluX) const;
    int ToPixelsY(int dluY) const;
    QRect ToPixels(int x, int y, int cx, int cy) const;
};

} // namespace fw
