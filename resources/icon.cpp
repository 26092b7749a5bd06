// SPDX-License-Identifier: MIT
#include "icon.h"

#include "icon_pixels.h"
#include "resource.h"

#include <QImage>
#include <QPixmap>

namespace res {

QIcon LoadIcon(int id) {
    if (id != IDR_MAINFRAME) return {};
    // The pixels are ready (icon_pixels.h) and kept as they are, in the format the window
    // system takes them in: the window's icon costs a copy, no decoding or conversion.
    QIcon icon;
    for (int i = 0; i < kMainFrameImageCount; ++i) {
        const IconImage& image = kMainFrameImages[i];
        icon.addPixmap(QPixmap::fromImage(QImage(reinterpret_cast<const uchar*>(image.argb), image.size,
                                                 image.size, image.size * 4, QImage::Format_ARGB32),
                                             Qt::NoFormatConversion));
    }
    return icon;
}

} // namespace res
