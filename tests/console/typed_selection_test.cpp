// SPDX-License-Identifier: MIT
// What the user types into a combo box is what the commands use, and what screen
// readers announce follows the captions: driven with real key and mouse events and
// through the accessibility interface, against the device-library double.
#include "can_double.h"
#include "console_fixture.h"
#include "resources.h"

#include <QAccessible>
#include <QAbstractItemView>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QtTest>

using namespace console_fixture;
using can_double::Fn;

namespace {

// Replaces the text of a combo box's edit field the way a user does: click into it,
// select everything, type.
void TypeInto(QComboBox* combo, const QString& text) {
    QLineEdit* edit = combo->lineEdit();
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty())
        QTest::keyClick(edit, Qt::Key_Delete);
    else
        QTest::keyClicks(edit, text);
}

// Sets the text of the edit field through its accessibility interface, as a screen
// reader or an automation tool does.
void SetThroughAccessibility(QComboBox* combo, const QString& text) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(combo->lineEdit());
    QVERIFY(iface);
    iface->setText(QAccessible::Value, text);
}

// Opens the drop-down list with the keyboard and clicks the item with the mouse.
void ChooseFromList(QComboBox* combo, int index) {
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* view = combo->view();
    QTRY_VERIFY(view->isVisible());
    const QRect rect = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    QTRY_VERIFY(!view->isVisible());
}

QString AccessibleText(QWidget* widget, QAccessible::Text what) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(what) : QString();
}

} // namespace

class TypedSelectionTest : public ConsoleFixture {
    Q_OBJECT

  private:
    CAN_MSG SendAndTakeRecord() {
        can_double::ClearCalls();
        Click(*dlg_, IDC_BUTTON_SEND);
        const auto calls = can_double::CallsOf(Fn::SetCANSendMessage);
        return calls.empty() ? CAN_MSG{} : calls.back().msg;
    }

  private slots:
    void init() {
        can_double::Reset();
        can_double::SetReceiveMode(can_double::ReceiveMode::Block);
        QVERIFY(startConsole());
        dlg_->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg_.get()));
    }
    void cleanup() { endConsole(); }

    // The current item follows the text the field shows, whichever way it got there.
    void selectionFollowsTheShownText_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<int>("selection");
        QTest::addColumn<QString>("shown");
        QTest::newRow("DLC item") << IDC_COMBO_FRAME_DLC << "5" << false << 5 << "5";
        QTest::newRow("DLC no item") << IDC_COMBO_FRAME_DLC << "9" << false << -1 << "9";
        QTest::newRow("DLC empty") << IDC_COMBO_FRAME_DLC << "" << false << -1 << "";
        QTest::newRow("IDE whole item") << IDC_COMBO_FRAME_IDE << "Extended (29bit ID)" << false << 1
                                        << "Extended (29bit ID)";
        // Inline completion shows the whole item: that is what counts.
        QTest::newRow("IDE completed") << IDC_COMBO_FRAME_IDE << "Ext" << false << 1 << "Extended (29bit ID)";
        QTest::newRow("bit rate item") << IDC_COMBO_SPEED << "125   kbps" << false << 10 << "125   kbps";
        QTest::newRow("bit rate no item") << IDC_COMBO_SPEED << "fast" << false << -1 << "fast";
        QTest::newRow("filter number two digits") << IDC_COMBO_FILTER_NUMBER << "13" << false << 13 << "13";
        QTest::newRow("filter number no item") << IDC_COMBO_FILTER_NUMBER << "99" << false << -1 << "99";
        QTest::newRow("port no item") << IDC_COMBO_PORT << "CAN3" << false << -1 << "CAN3";
        QTest::newRow("accessibility item") << IDC_COMBO_FRAME_DLC << "3" << true << 3 << "3";
        QTest::newRow("accessibility no item") << IDC_COMBO_FILTER_ACTIVATION << "Maybe" << true << -1 << "Maybe";
    }
    void selectionFollowsTheShownText() {
        QFETCH(int, id);
        QFETCH(QString, input);
        QFETCH(bool, accessibility);
        QFETCH(int, selection);
        QFETCH(QString, shown);
        QComboBox* combo = Combo(*dlg_, id);
        if (accessibility)
            SetThroughAccessibility(combo, input);
        else
            TypeInto(combo, input);
        QCOMPARE(combo->lineEdit()->text(), shown);
        QCOMPARE(combo->currentIndex(), selection);
        // Typing never adds an item.
        QVERIFY(combo->findText(shown) == selection || selection == -1);
    }

    // Moving the focus away (Tab) leaves the typed text as it is, whatever its case, and
    // Send then takes the item with exactly that text, or -1 (65535 in the record).
    void focusOutKeepsTheTypedText_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("selection");
        QTest::newRow("IDE other case") << IDC_COMBO_FRAME_IDE << "standard (11bit id)" << "standard (11bit id)" << -1;
        QTest::newRow("IDE lower-case start") << IDC_COMBO_FRAME_IDE << "ext" << "ext" << -1;
        QTest::newRow("IDE completed") << IDC_COMBO_FRAME_IDE << "Ext" << "Extended (29bit ID)" << 1;
        QTest::newRow("IDE whole item") << IDC_COMBO_FRAME_IDE << "Standard (11bit ID)" << "Standard (11bit ID)" << 0;
        QTest::newRow("RTR other case") << IDC_COMBO_FRAME_RTR << "REMOTE" << "REMOTE" << -1;
        QTest::newRow("RTR item") << IDC_COMBO_FRAME_RTR << "Remote" << "Remote" << 1;
        QTest::newRow("DLC item") << IDC_COMBO_FRAME_DLC << "5" << "5" << 5;
        QTest::newRow("DLC no item") << IDC_COMBO_FRAME_DLC << "9" << "9" << -1;
    }
    void focusOutKeepsTheTypedText() {
        QFETCH(int, id);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, selection);
        QVERIFY(ClickOpen(*dlg_));
        QComboBox* combo = Combo(*dlg_, id);
        TypeInto(combo, typed);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(!combo->hasFocus() && !combo->lineEdit()->hasFocus());
        QCOMPARE(combo->lineEdit()->text(), shown);
        QCOMPARE(combo->currentIndex(), selection);

        const CAN_MSG msg = SendAndTakeRecord();
        const std::uint16_t field = id == IDC_COMBO_FRAME_IDE ? msg.IDE : id == IDC_COMBO_FRAME_RTR ? msg.RTR : msg.DLC;
        QCOMPARE(field, static_cast<std::uint16_t>(selection));
        QCOMPARE(combo->lineEdit()->text(), shown);
        QCOMPARE(combo->currentIndex(), selection);
    }

    // Send takes DLC, IDE and RTR from what was typed; text that is no item gives -1,
    // which the 16-bit record fields carry as 65535.
    void sendUsesTheTypedItems() {
        QVERIFY(ClickOpen(*dlg_));
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_DLC), "5");
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_IDE), "Extended (29bit ID)");
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_RTR), "Remote");
        CAN_MSG msg = SendAndTakeRecord();
        QCOMPARE(msg.DLC, 5);
        QCOMPARE(msg.IDE, 1);
        QCOMPARE(msg.RTR, 1);
        QVERIFY(LastLogLine(*dlg_).contains("IDE:1 RTR:1 DLC:5 DATA: 0x19 0x20 0x3A 0x4B 0x5C "));

        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_DLC), "9");
        // "Ext" completes to the item; Delete takes the completion away again.
        TypeInto(Combo(*dlg_, IDC_COMBO_FRAME_IDE), "Ext");
        QTest::keyClick(Combo(*dlg_, IDC_COMBO_FRAME_IDE)->lineEdit(), Qt::Key_Delete);
        QCOMPARE(Combo(*dlg_, IDC_COMBO_FRAME_IDE)->lineEdit()->text(), QString("Ext"));
        Edit(*dlg_, IDC_EDIT_FRAME_ID)->setText("FFFFFFFF");
        msg = SendAndTakeRecord();
        QCOMPARE(msg.DLC, 65535);
        QCOMPARE(msg.IDE, 65535);
        QCOMPARE(msg.ID, 0x1FFFFFFFu); // any IDE but 0 masks to 29 bits
        QVERIFY(LastLogLine(*dlg_).contains("ID:0x1FFFFFFF IDE:65535 RTR:1 DLC:65535 DATA: 0x19 "));

        // Choosing from the list selects again.
        ChooseFromList(Combo(*dlg_, IDC_COMBO_FRAME_DLC), 3);
        ChooseFromList(Combo(*dlg_, IDC_COMBO_FRAME_IDE), 0);
        msg = SendAndTakeRecord();
        QCOMPARE(msg.DLC, 3);
        QCOMPARE(msg.IDE, 0);
        QCOMPARE(msg.ID, 0x7FFu);
    }

    void setBitRateWithTypedText() {
        QVERIFY(ClickOpen(*dlg_));
        Edit(*dlg_, IDC_EDIT_STATUS)->setText("before");
        TypeInto(Combo(*dlg_, IDC_COMBO_SPEED), "fast");
        can_double::ClearCalls();
        Click(*dlg_, IDC_BUTTON_SET_SPEED);
        auto calls = can_double::CallsOf(Fn::SetCANSpeed);
        QCOMPARE(calls.size(), size_t{1});
        QCOMPARE(calls[0].arg, -1);
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString());

        TypeInto(Combo(*dlg_, IDC_COMBO_SPEED), "1     Mbps");
        Click(*dlg_, IDC_BUTTON_SET_SPEED);
        calls = can_double::CallsOf(Fn::SetCANSpeed);
        QCOMPARE(calls.size(), size_t{2});
        QCOMPARE(calls[1].arg, 15);
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Set CAN baud rate (1     Mbps) success."));
    }

    void setFilterWithTypedText() {
        QVERIFY(ClickOpen(*dlg_));
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_NUMBER), "99");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_RTR), "Both");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_IDE), "");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_ACTIVATION), "On");
        can_double::ClearCalls();
        Click(*dlg_, IDC_BUTTON_SET_FILTER);
        auto calls = can_double::CallsOf(Fn::SetCANFilter);
        QCOMPARE(calls.size(), size_t{1});
        QCOMPARE(calls[0].filter.Number, 65535);
        QCOMPARE(calls[0].filter.RTR, 65535);
        QCOMPARE(calls[0].filter.IDE, 65535);
        QCOMPARE(calls[0].filter.Activation, 65535);

        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_NUMBER), "12");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_RTR), "Remote");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_IDE), "Standard");
        TypeInto(Combo(*dlg_, IDC_COMBO_FILTER_ACTIVATION), "Disable");
        Click(*dlg_, IDC_BUTTON_SET_FILTER);
        calls = can_double::CallsOf(Fn::SetCANFilter);
        QCOMPARE(calls.size(), size_t{2});
        QCOMPARE(calls[1].filter.Number, 12);
        QCOMPARE(calls[1].filter.RTR, 1);
        QCOMPARE(calls[1].filter.IDE, 0);
        QCOMPARE(calls[1].filter.Activation, 0);
    }

    // Open maps item 1 to port 6 and anything else, no item included, to port 4.
    void openWithTypedPort_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("port");
        QTest::newRow("second port") << "QBE2650 CAN2" << 6;
        QTest::newRow("first port") << "QBE2650 CAN1 or QBE2650-S CAN1" << 4;
        QTest::newRow("no item") << "CAN3" << 4;
    }
    void openWithTypedPort() {
        QFETCH(QString, typed);
        QFETCH(int, port);
        ChooseFromList(Combo(*dlg_, IDC_COMBO_PORT), port == 6 ? 0 : 1); // start from the other one
        TypeInto(Combo(*dlg_, IDC_COMBO_PORT), typed);
        QVERIFY(ClickOpen(*dlg_));
        const auto calls = can_double::CallsOf(Fn::Connect);
        QCOMPARE(calls.size(), size_t{1});
        QCOMPARE(calls[0].arg, port);
    }

    // A combo box and its edit field are announced by the box's name, with the shown
    // text as their value: typing changes the value, never the name.
    void comboBoxesAreAnnouncedByName() {
        const fw::DialogTemplate* tmpl = res::FindDialogTemplate(IDD_QBE2650_CAN_UTILITY_DIALOG);
        QVERIFY(tmpl);
        for (const fw::ControlTemplate& c : tmpl->controls) {
            if (c.kind != fw::ControlKind::ComboBox) continue;
            QComboBox* combo = Combo(*dlg_, c.id);
            const QString name = QString::fromLatin1(c.accessibleName);
            QVERIFY(!name.isEmpty());
            QAccessibleInterface* box = QAccessible::queryAccessibleInterface(combo);
            QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(combo->lineEdit());
            QVERIFY(box && edit);
            QCOMPARE(box->role(), QAccessible::ComboBox);
            QCOMPARE(box->text(QAccessible::Name), name);
            QCOMPARE(box->text(QAccessible::Value), combo->lineEdit()->text());
            QCOMPARE(edit->text(QAccessible::Name), name);
            QCOMPARE(edit->text(QAccessible::Value), combo->lineEdit()->text());
            QVERIFY(box->indexOfChild(edit) >= 0);
            QCOMPARE(edit->parent(), box);
        }

        QComboBox* ide = Combo(*dlg_, IDC_COMBO_FRAME_IDE);
        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(ide);
        TypeInto(ide, "Ext");
        QCOMPARE(box->text(QAccessible::Name), QString("frame IDE"));
        QCOMPARE(box->text(QAccessible::Value), QString("Extended (29bit ID)"));
        TypeInto(ide, "");
        QCOMPARE(box->text(QAccessible::Name), QString("frame IDE"));
        QCOMPARE(box->text(QAccessible::Value), QString());
        QCOMPARE(AccessibleText(ide->lineEdit(), QAccessible::Name), QString("frame IDE"));

        // The box's own actions open and close its list; its value can be set.
        QAccessibleActionInterface* actions = box->actionInterface();
        QVERIFY(actions);
        QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::showMenuAction()));
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(ide->view()->isVisible());
        QVERIFY(box->state().expanded);
        actions->doAction(QAccessibleActionInterface::showMenuAction());
        QTRY_VERIFY(!ide->view()->isVisible());
        box->setText(QAccessible::Value, "Standard (11bit ID)");
        QCOMPARE(ide->currentIndex(), 0);
        QCOMPARE(box->text(QAccessible::Value), QString("Standard (11bit ID)"));
    }

    // Buttons are announced by their current caption; the two "Set" buttons are told
    // apart by their descriptions.
    void accessibleNamesFollowTheCaptions() {
        QVERIFY(ClickOpen(*dlg_));
        QPushButton* autoSend = Button(*dlg_, IDC_BUTTON_AUTO_SEND);
        QCOMPARE(AccessibleText(autoSend, QAccessible::Name), QString("Auto Send"));
        QTest::mouseClick(autoSend, Qt::LeftButton);
        QCOMPARE(autoSend->text(), QString("Stop Send"));
        QCOMPARE(AccessibleText(autoSend, QAccessible::Name), QString("Stop Send"));
        QTest::mouseClick(autoSend, Qt::LeftButton);
        QCOMPARE(AccessibleText(autoSend, QAccessible::Name), QString("Auto Send"));

        QWidget* setSpeed = Button(*dlg_, IDC_BUTTON_SET_SPEED);
        QWidget* setFilter = Button(*dlg_, IDC_BUTTON_SET_FILTER);
        QCOMPARE(AccessibleText(setSpeed, QAccessible::Name), QString("Set"));
        QCOMPARE(AccessibleText(setFilter, QAccessible::Name), QString("Set"));
        QCOMPARE(AccessibleText(setSpeed, QAccessible::Description), QString("sets the bit rate"));
        QCOMPARE(AccessibleText(setFilter, QAccessible::Description), QString("programs the filter slot"));

        // Group boxes and labels are announced by their captions too.
        bool sawGroup = false;
        for (QGroupBox* group : dlg_->findChildren<QGroupBox*>()) {
            QCOMPARE(AccessibleText(group, QAccessible::Name), group->title());
            sawGroup = true;
        }
        QVERIFY(sawGroup);
        for (QLabel* label : dlg_->findChildren<QLabel*>())
            QCOMPARE(AccessibleText(label, QAccessible::Name), label->text());
    }
};

QTEST_MAIN(TypedSelectionTest)
#include "typed_selection_test.moc"
