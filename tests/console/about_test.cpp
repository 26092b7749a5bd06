// The About box and the console's window chrome: icon, context menu, F1.
#include "about_dialog.h"
#include "can_double.h"
#include "console_fixture.h"
#include "resources.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QtTest>

using namespace console_fixture;

namespace {

struct SeenAbout {
    QString caption;
    QStringList labels;
    bool iconShown = false;
    bool closedWithOk = false;
};

// While it lives it answers what the test brings up: a popup menu gets its first entry
// chosen with Enter (its entries are recorded), an About box is recorded and closed
// with its OK button.
class ChromeDriver : public QObject {
  public:
    ChromeDriver() {
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(5);
    }
    QStringList menuEntries;
    std::vector<SeenAbout> abouts;

  private:
    void Poll() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (menu == lastMenu_) return;
            lastMenu_ = menu;
            for (QAction* a : menu->actions())
                menuEntries << a->text();
            if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
            // Not from inside this poll: the chosen entry runs a modal box, and a timer
            // is not fired again while its own tick is running.
            QPointer<QMenu> target(menu);
            QTimer::singleShot(0, this, [target] {
                if (target) QTest::keyClick(target, Qt::Key_Return);
            });
            return;
        }
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about || !about->isVisible() || about == lastAbout_) return;
        lastAbout_ = about;
        SeenAbout seen;
        seen.caption = about->windowTitle();
        for (QLabel* label : about->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) seen.labels << label->text();
            if (!label->pixmap().isNull()) seen.iconShown = true;
        }
        auto* ok = qobject_cast<QPushButton*>(about->GetDlgItem(1));
        if (ok && ok->text() == "OK") {
            ok->click();
            seen.closedWithOk = !about->isVisible();
        }
        abouts.push_back(seen);
    }
    QTimer timer_;
    QPointer<QMenu> lastMenu_;
    QPointer<QWidget> lastAbout_;
};

void VerifyAboutTexts(const SeenAbout& seen) {
    QCOMPARE(seen.caption, QString("About QBE2650_CAN_Utility"));
    QCOMPARE(seen.labels,
             (QStringList{"QBE2650_CAN_Utility, Version 1.0 x64", "Copyright (C) 2026 The developers"}));
    QVERIFY(seen.iconShown);
    QVERIFY(seen.closedWithOk);
}

} // namespace

class AboutTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<CQBE2650_CAN_UtilityDlg> dlg_;

  private slots:
    void init() {
        can_double::Reset();
        dlg_ = OpenConsole();
        QVERIFY(dlg_);
    }
    void cleanup() { dlg_.reset(); }

    void iconHasTheDesktopSizes() {
        const QIcon icon = res::LoadIcon(IDR_MAINFRAME);
        QVERIFY(!icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        for (int s : {16, 32, 48, 256})
            QVERIFY2(sizes.contains(QSize(s, s)), qPrintable(QString::number(s)));
        // Every size is a real image of that size, not one picture scaled.
        QCOMPARE(icon.pixmap(QSize(16, 16)).size(), QSize(16, 16));
        QVERIFY(res::LoadIcon(12345).isNull());

        QCOMPARE(dlg_->windowIcon().availableSizes(), sizes);
        QCOMPARE(dlg_->OnQueryDragIcon().cacheKey(), dlg_->windowIcon().cacheKey());
    }

    void contextMenuOffersAboutAndOpensIt() {
        ChromeDriver driver;
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), dlg_->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(dlg_.get(), &event);
        QCOMPARE(driver.menuEntries, QStringList{"&About QBE2650_CAN_Utility..."});
        QCOMPARE(driver.abouts.size(), size_t{1});
        VerifyAboutTexts(driver.abouts[0]);
        QVERIFY(dlg_->isVisible()); // the console goes on
    }

    void f1OpensAbout() {
        QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
        ChromeDriver driver;
        QTest::keyClick(Edit(*dlg_, IDC_EDIT_FRAME_ID), Qt::Key_F1);
        QCOMPARE(driver.abouts.size(), size_t{1});
        VerifyAboutTexts(driver.abouts[0]);
    }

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
        ChromeDriver driver;
        dlg_->OnSysCommand(id, 0);
        QCOMPARE(int(driver.abouts.size()), opened);
        QVERIFY(dlg_->isVisible());
    }

    void aboutLabelsFitTheirPlaces() {
        CAboutDlg about;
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
