/*
 * Builds the About box from its dialog template and, during initialisation, puts the icons into
 * their labels, matching template entry and label by accessible name.
 */
#include "about_dialog.h"

#include "icon.h"
#include "resources.h"

#include <QLabel>

namespace {

const fw::DialogTemplate& AboutTemplate() {
    static const fw::DialogTemplate* tmpl = res::FindDialogTemplate(CAboutDlg::IDD);
    return *tmpl;
}

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : fw::Dialog(AboutTemplate(), parent) {}

bool CAboutDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    // The template's icon controls show their icon resource, scaled to the control.
    const QList<QLabel*> labels = findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
    for (const fw::ControlTemplate& c : Template().controls) {
        if (c.kind != fw::ControlKind::Icon) continue;
        for (QLabel* label : labels) {
            if (label->accessibleName() != QLatin1String(c.accessibleName)) continue;
            const QSize size = label->size();
            // The width is capped at the label's height: a 48 x 32 label asks for a 32 x 32
            // pixmap.
            label->setPixmap(
                res::LoadIcon(c.resource).pixmap(size.boundedTo(QSize(size.height(), size.height()))));
        }
    }
    return true;
}
