// SPDX-License-Identifier: MIT
#include "dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <cstdlib>

namespace fw {

namespace {

// a * b / c rounded half away from zero, in 64 bits.
int MulDivRound(int a, int b, int c) {
    // Widening a before the multiplication keeps the product from overflowing int. For 7 * 6 / 4
    // (10.5) this gives (42 + 2) / 4 = 11; a product of -42 is negated first and gives -11,
    // because integer division truncates toward zero.
    long long num = static_cast<long long>(a) * b;
    long long half = c / 2;
    return static_cast<int>(num >= 0 ? (num + half) / c : -((-num + half) / c));
}

} // namespace

QFont DialogFont(const char* face, int pointSize) {
    QString family = QString::fromLatin1(face ? face : "");
    QFont font;
    if (family.isEmpty() || family == QLatin1String("MS Shell Dlg") ||
        family == QLatin1String("MS Shell Dlg 2") || family == QLatin1String("MS Sans Serif")) {
        font.setFamily(QStringLiteral("sans-serif"));
    } else {
        font.setFamily(family);
    }
    font.setStyleHint(QFont::SansSerif);
    // QFont accepts only sizes above zero, so zero or a negative size becomes 8.
    font.setPointSize(pointSize > 0 ? pointSize : 8);
    return font;
}

DialogBaseUnits DialogBaseUnits::FromFont(const QFont& font) {
    QFontMetrics metrics(font);
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    DialogBaseUnits units;
    units.charWidth = MulDivRound(metrics.horizontalAdvance(letters), 1, 52);
    units.charHeight = metrics.height();
    // A font that reports no metrics would otherwise turn every position and size into 0.
    if (units.charWidth < 1) units.charWidth = 1;
    if (units.charHeight < 1) units.charHeight = 1;
    return units;
}

int DialogBaseUnits::ToPixelsX(int dluX) const {
    return MulDivRound(dluX, charWidth, 4);
}

int DialogBaseUnits::ToPixelsY(int dluY) const {
    return MulDivRound(dluY, charHeight, 8);
}

// Position and size are rounded separately, so the right edge can differ from a rounded x + cx:
// with charWidth 6, x = 1 and cx = 1 give 2 + 2 = 4, while ToPixelsX(2) is 3.
QRect DialogBaseUnits::ToPixels(int x, int y, int cx, int cy) const {
    return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(cx), ToPixelsY(cy));
}

} // namespace fw
