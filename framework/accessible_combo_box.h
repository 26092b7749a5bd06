// SPDX-License-Identifier: MIT
// What assistive technologies are told about combo boxes.
#pragma once

namespace fw {

// From the first call on, every combo box of the program is presented to screen readers
// and automation tools by its accessible name (QWidget::accessibleName, or the label
// whose buddy it is), with the text it shows as its value. Qt's own presentation on
// Linux gives the shown text as the name, so a box would be announced by its content
// only. A box without any name is announced by its text, as before. Call it before the
// first combo box is created; later calls do nothing.
void AnnounceComboBoxesByName();

} // namespace fw
