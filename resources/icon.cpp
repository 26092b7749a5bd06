// SPDX-License-Identifier: MIT
#include "icon.h"

#include "resource.h"

#include <QString>

// The icons are compiled into this static library; its resources must be registered
// before the first lookup.
static void RegisterIconResources() {
    Q_INIT_RESOURCE(icons);
}

namespace res {

QIcon LoadIcon(int id) {
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
    if (id != IDR_MAINFRAME) return {};
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1/%2.png").arg(id).arg(size), QSize(size, size));
    return icon;
}

} // namespace res
