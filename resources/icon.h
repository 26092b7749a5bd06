// SPDX-License-Identifier: MIT
// Icon resources, looked up by number.
#pragma once

#include <QIcon>

namespace res {

// The icon with this number in every size it comes in; a null icon when there is none.
QIcon LoadIcon(int id);

} // namespace res
