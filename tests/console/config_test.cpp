// The bus configuration commands, against the device-library double.
#include "can_double.h"
#include "console_fixture.h"

#include <QtTest>

using namespace console_fixture;
using can_double::Fn;

// Each test sets fields on an open console, clicks a configuration button and checks what comes
// back: the status line, the arguments recorded by the library double, or both. Before every test
// init() resets the double, opens a console and forgets the calls that opening made, so call
// counts start at zero. The _data methods supply rows that their namesakes fetch by column name.
// Several tests click twice, changing only the double's result in between, so the failure text is
// checked with the same input as the success text.
class ConfigTest : public ConsoleFixture {
    Q_OBJECT

  private:
    // Taken once the port is open, so lines logged by the opening itself do not count as changes.
    QStringList logAtOpen_;

    // The commands report on the status line only.
    void verifyLogAndCountersUntouched() {
        QCOMPARE(LogLines(*dlg_), logAtOpen_);
        // Nothing here sends or receives a frame, so the expected counter text is a plain "0".
        for (int id : {IDC_EDIT_SENT_COUNT, IDC_EDIT_FAILED_COUNT, IDC_EDIT_RECEIVED_COUNT})
            QCOMPARE(Text(*dlg_, id), QString("0"));
    }

  private slots:
    void init() {
        // Comes first, because tests leave failing results behind: bitRateTexts ends with
        // SetCANSpeed failing, and its next row expects a success.
        can_double::Reset();
        // Set before the console opens, so the mode already holds when the port is opened.
        can_double::SetReceiveMode(can_double::ReceiveMode::Block);
        QVERIFY(startOpenConsole());
        logAtOpen_ = LogLines(*dlg_);
        can_double::ClearCalls();
    }
    void cleanup() { endConsole(); }

    void bitRateTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("label");
        // The position in the array is the code. The padding inside the labels counts, since the
        // status text must repeat it: code 12 expects "Set CAN baud rate (250   kbps) success."
        const char* const labels[16] = {"12.5  kbps", "16    kbps", "20    kbps", "25    kbps",
                                        "31.25 kbps", "40    kbps", "50    kbps", "62.5  kbps",
                                        "80    kbps", "100   kbps", "125   kbps", "200   kbps",
                                        "250   kbps", "400   kbps", "500   kbps", "1     Mbps"};
        for (int code = 0; code < 16; ++code)
            QTest::newRow(labels[code]) << code << QString(labels[code]);
    }
    void bitRateTexts() {
        QFETCH(int, code);
        QFETCH(QString, label);
        Combo(*dlg_, IDC_COMBO_SPEED)->setCurrentIndex(code);
        Button(*dlg_, IDC_BUTTON_SET_SPEED)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), "Set CAN baud rate (" + label + ") success.");
        can_double::SetResult(Fn::SetCANSpeed, CAN_FAILED);
        Button(*dlg_, IDC_BUTTON_SET_SPEED)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), "Set CAN baud rate (" + label + ") failed!!!");

        // One call per click, and the failing one must have been given the same code as the
        // successful one.
        const auto calls = can_double::CallsOf(Fn::SetCANSpeed);
        QCOMPARE(calls.size(), size_t{2});
        QCOMPARE(calls[0].arg, code);
        QCOMPARE(calls[1].arg, code);
        verifyLogAndCountersUntouched();
    }

    void bitRateWithoutSelectionCallsAndClearsTheStatus() {
        // Text put there beforehand shows that the click empties the field; otherwise an untouched
        // field would pass too.
        Edit(*dlg_, IDC_EDIT_STATUS)->setText("something before");
        Combo(*dlg_, IDC_COMBO_SPEED)->setCurrentIndex(-1);
        Button(*dlg_, IDC_BUTTON_SET_SPEED)->click();
        QCOMPARE(can_double::CallsOf(Fn::SetCANSpeed).size(), size_t{1});
        // The missing selection is not caught by the console: the combo box's -1 goes to the
        // library as it is.
        QCOMPARE(can_double::CallsOf(Fn::SetCANSpeed)[0].arg, -1);
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString(""));
    }

    void stopTransmitAndClearFifoTexts_data() {
        QTest::addColumn<int>("button");
        // The function travels as an int column and is turned back with Fn(fn) in the test.
        QTest::addColumn<int>("fn");
        QTest::addColumn<QString>("success");
        QTest::addColumn<QString>("failure");
        QTest::newRow("stop transmit")
            << IDC_BUTTON_STOP_TRANSMIT << int(Fn::SetCANStopTransmit) << "Stop Transmit success."
            << "Stop Transmit failed!!!";
        QTest::newRow("clear receive FIFO")
            << IDC_BUTTON_CLEAR_FIFO << int(Fn::SetCANClearReceiveFIFO) << "Clear Receive FIFO success."
            << "Clear Receive FIFO failed!!!";
    }
    void stopTransmitAndClearFifoTexts() {
        QFETCH(int, button);
        QFETCH(int, fn);
        QFETCH(QString, success);
        QFETCH(QString, failure);
        Button(*dlg_, button)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), success);
        // Zero, a positive and a negative value must all read as failure, so a test for merely
        // nonzero or positive would not do.
        for (int result : {0, 2, -1}) {
            can_double::SetResult(Fn(fn), result);
            Button(*dlg_, button)->click();
            QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), failure);
        }
        // One successful click plus the three failing ones.
        QCOMPARE(can_double::CountOf(Fn(fn)), 4);
        verifyLogAndCountersUntouched();
    }

    void errorCodeTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0x00") << 0x00 << "No error.";
        QTest::newRow("0x10") << 0x10 << "Stuff error!!!";
        QTest::newRow("0x20") << 0x20 << "Form error!!!";
        QTest::newRow("0x30") << 0x30 << "ACK error!!!";
        QTest::newRow("0x40") << 0x40 << "Bit Recessive error!!!";
        QTest::newRow("0x50") << 0x50 << "Bit Dominant error!!!";
        QTest::newRow("0x60") << 0x60 << "CRC error!!!";
        QTest::newRow("0x70") << 0x70 << "Software set error!!!";
        QTest::newRow("0xFF") << 0xFF << "command error!!!";
        // The code is matched whole: 0x35 is not taken for 0x30. The number is shown in upper-case
        // hex without a leading zero, so 0x05 gives "(0x5)".
        QTest::newRow("0x35") << 0x35 << "Undefined error!!! (0x35).";
        QTest::newRow("0x05") << 0x05 << "Undefined error!!! (0x5).";
        QTest::newRow("0xFE") << 0xFE << "Undefined error!!! (0xFE).";
    }
    void errorCodeTexts() {
        QFETCH(int, code);
        QFETCH(QString, text);
        can_double::SetErrorCode(static_cast<uint8_t>(code));
        Button(*dlg_, IDC_BUTTON_GET_ERROR_CODE)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), text);
        verifyLogAndCountersUntouched();
    }

    void failingErrorCodeCall() {
        // A code with a text of its own is set as well, so "ACK error!!!" would show if the failed
        // result were ignored.
        can_double::SetErrorCode(0x30);
        can_double::SetResult(Fn::GetCANErrorCode, CAN_FAILED);
        Button(*dlg_, IDC_BUTTON_GET_ERROR_CODE)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Get CAN ErrorCode failed!!!"));
    }

    void filterRecordFromTheFields() {
        Combo(*dlg_, IDC_COMBO_FILTER_NUMBER)->setCurrentIndex(13);
        Edit(*dlg_, IDC_EDIT_FILTER_ID)->setText("1FFFFFFF");
        Edit(*dlg_, IDC_EDIT_FILTER_MASK)->setText("FFFFFFFF");
        Combo(*dlg_, IDC_COMBO_FILTER_RTR)->setCurrentIndex(1);
        Combo(*dlg_, IDC_COMBO_FILTER_IDE)->setCurrentIndex(1);
        Combo(*dlg_, IDC_COMBO_FILTER_ACTIVATION)->setCurrentIndex(0);
        Button(*dlg_, IDC_BUTTON_SET_FILTER)->click();

        const auto calls = can_double::CallsOf(Fn::SetCANFilter);
        QCOMPARE(calls.size(), size_t{1});
        // A reference into calls, which must therefore outlive it.
        const CAN_FILTER& f = calls[0].filter;
        // Number 13, zero pad, ID, Mask, RTR 1, IDE 1, Activation 0, zero pad.
        const QByteArray expected = QByteArray::fromHex("0d00 0000 ffffff1f ffffffff 0100 0100 0000 0000");
        // Compares all 20 bytes, padding included, so the padding must be zero too. The expected
        // bytes are little-endian: 1FFFFFFF is stored as ff ff ff 1f.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(&f), sizeof f).toHex(' '), expected.toHex(' '));
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Set CAN filter success."));

        can_double::SetResult(Fn::SetCANFilter, CAN_FAILED);
        Button(*dlg_, IDC_BUTTON_SET_FILTER)->click();
        QCOMPARE(Text(*dlg_, IDC_EDIT_STATUS), QString("Set CAN filter failed!!!"));
        verifyLogAndCountersUntouched();
    }

    void filterFieldsGoAsParsedAndKeepTheirText() {
        // Nine digits: the first one weighs nothing. Standard IDE: still no 11-bit mask.
        Edit(*dlg_, IDC_EDIT_FILTER_ID)->setText("123456789");
        Edit(*dlg_, IDC_EDIT_FILTER_MASK)->setText("FFFF");
        Combo(*dlg_, IDC_COMBO_FILTER_IDE)->setCurrentIndex(0);
        for (int id : {IDC_COMBO_FILTER_NUMBER, IDC_COMBO_FILTER_RTR, IDC_COMBO_FILTER_ACTIVATION})
            Combo(*dlg_, id)->setCurrentIndex(-1);
        Button(*dlg_, IDC_BUTTON_SET_FILTER)->click();

        // Copied, so the record does not depend on the lifetime of what CallsOf returns.
        const CAN_FILTER f = can_double::CallsOf(Fn::SetCANFilter).at(0).filter;
        // Only the low 32 bits remain of 0x123456789.
        QCOMPARE(f.ID, 0x23456789u);
        QCOMPARE(f.Mask, 0xFFFFu);
        QCOMPARE(f.IDE, uint16_t{0});
        // The index -1 of an empty selection, stored in an unsigned 16-bit field, becomes 65535.
        QCOMPARE(f.Number, uint16_t{65535});
        QCOMPARE(f.RTR, uint16_t{65535});
        QCOMPARE(f.Activation, uint16_t{65535});
        // The parsed value is not written back: neither "23456789" nor a padded mask appears.
        QCOMPARE(Text(*dlg_, IDC_EDIT_FILTER_ID), QString("123456789"));
        QCOMPARE(Text(*dlg_, IDC_EDIT_FILTER_MASK), QString("FFFF"));
    }
};

QTEST_MAIN(ConfigTest)
#include "config_test.moc"
