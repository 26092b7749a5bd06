// SPDX-License-Identifier: MIT
// The program's resources: dialog templates and strings, looked up by number.
#pragma once

#include "dialog_template.h"
#include "resource.h"

#include <string>

namespace res {

// The dialog template with this number, nullptr when there is none.
const fw::DialogTemplate* FindDialogTemplate(int id);

// The string resource with this number; empty when there is none.
std::string LoadString(int id);

} // namespace res
