// SPDX-License-Identifier: MIT
// The About box and the console's window chrome: icon, context menu, F1.
#include "about_dialog.h"
#include "can_double.h"
#include "console_fixture.h"
#include "modal_driver.h"
#include "resources.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QtTest>
#include <cstring>

using namespace console_fixture;

namespace {

// A failed check in here returns from this helper only, not from the calling test, which goes on
// with its next line. Callers first check that exactly one dialog was caught, so that index 0
// exists.
void VerifyAboutTexts(const CaughtDialog& seen) {
    QCOMPARE(seen.caption, QString("About QBE2650_CAN_Utility"));
    QCOMPARE(seen.labels,
             (QStringList{"QBE2650_CAN_Utility, Version 1.0 x64", "Copyright (C) 2026 The developers"}));
    QVERIFY(seen.iconShown);
    QVERIFY(seen.closedWithOk);
}

} // namespace

class AboutTest : public ConsoleFixture {
    Q_OBJECT

  private slots:
    // Qt Test runs this before each test function and each data row, so every row of a table
    // starts with a console of its own.
    void init() {
        can_double::Reset();
        QVERIFY(startConsole());
    }
    void cleanup() { endConsole(); }

    void iconHasTheWindowIconSizes() {
        const QIcon icon = res::LoadIcon(IDR_MAINFRAME);
        QVERIFY(!icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        // The small and big icons and the sizes window managers draw a window's icon at.
        QCOMPARE(sizes, (QList<QSize>{{16, 16}, {32, 32}, {48, 48}, {64, 64}}));
        // Every size is a real image of that size, not one picture scaled, and shows
        // exactly the pixels of that size's picture file.
        for (const QSize& size : sizes) {
            // Both pictures are brought to the same 4-byte pixel format so that rows can be
            // compared as raw bytes: 64 bytes for a row of the 16-pixel size.
            const QImage shown = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
            const QString file = QStringLiteral(QBE_ICON_DIR "/qbe2650_can_utility_%1.png").arg(size.width());
            const QImage picture(file);
            QVERIFY2(!picture.isNull(), qPrintable(file));
            const QImage drawn = picture.convertToFormat(QImage::Format_ARGB32);
            QCOMPARE(shown.size(), size);
            // The pixels alone: the file's picture also carries its colour space.
            for (int y = 0; y < size.height(); ++y)
                QVERIFY2(std::memcmp(shown.constScanLine(y), drawn.constScanLine(y), size.width() * 4) == 0,
                         qPrintable(QStringLiteral("%1, row %2").arg(file).arg(y)));
        }
        QVERIFY(res::LoadIcon(12345).isNull());

        QCOMPARE(dlg_->windowIcon().availableSizes(), sizes);
        // Equal cache keys mean that both are copies of one icon, which is stricter than looking
        // the same.
        QCOMPARE(dlg_->OnQueryDragIcon().cacheKey(), dlg_->windowIcon().cacheKey());
    }

    void contextMenuOffersAboutAndOpensIt() {
        // The driver must exist before the event is sent: the box runs its own event loop, so
        // control is back here only once it has closed.
        ModalDriver driver(ModalDriver::Dialogs::CloseWithOk);
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg_->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(dlg_.get(), &event);
        QCOMPARE(driver.menuEntries(), QStringList{"&About QBE2650_CAN_Utility..."});
        QCOMPARE(driver.dialogs().size(), size_t{1});
        VerifyAboutTexts(driver.dialogs()[0]);
        QVERIFY(dlg_->isVisible()); // the console goes on
    }

    void f1OpensAbout() {
        QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
        ModalDriver driver(ModalDriver::Dialogs::CloseWithOk);
        // The key goes to an edit field, not to the dialog itself: F1 has to work while the user
        // is typing in a control.
        QTest::keyClick(Edit(*dlg_, IDC_EDIT_FRAME_ID), Qt::Key_F1);
        QCOMPARE(driver.dialogs().size(), size_t{1});
        VerifyAboutTexts(driver.dialogs()[0]);
    }

    // Only the low four bits are ignored: 0x001F without them is 0x0010 and opens the box, while
    // 0x1010 keeps its higher bit and must not.
    void systemCommandOpensAboutOnlyForItsNumber_data() {
        QTest::addColumn<uint>("id");
        QTest::addColumn<int>("opened");
        QTest::newRow("0x0010") << 0x0010u << 1;
        QTest::newRow("0x001F: low bits ignored") << 0x001Fu << 1;
        QTest::newRow("0x0020") << 0x0020u << 0;
        QTest::newRow("0xF060") << 0xF060u << 0;
        QTest::newRow("0x1010") << 0x1010u << 0;
    }
    void systemCommandOpensAboutOnlyForItsNumber() {
        QFETCH(uint, id);
        QFETCH(int, opened);
        ModalDriver driver(ModalDriver::Dialogs::CloseWithOk);
        dlg_->OnSysCommand(id, 0);
        QCOMPARE(int(driver.dialogs().size()), opened);
        QVERIFY(dlg_->isVisible());
    }

    void aboutLabelsFitTheirPlaces() {
        CAboutDlg about;
        // Create() builds the controls without showing or running the dialog, which is enough to
        // measure them. Label widths come from dialog units and so depend on the metrics of the
        // font in use; the text is measured in the label's own font.
        QVERIFY(about.Create());
        for (QLabel* label : about.findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            QVERIFY2(needed <= label->width(),
                     qPrintable(QString("%1: %2 > %3").arg(label->text()).arg(needed).arg(label->width())));
        }
    }
};

QTEST_MAIN(AboutTest)
#include "about_test.moc"
