/* SPDX-License-Identifier: MIT */
/*
 * can_example: the device library from a C program. It prints the library's version,
 * opens a port, sends one frame and prints the frames it receives.
 *
 *   can_example [PORT [COUNT]]
 *
 * PORT is 4 (the first port, the default) or 6 (the second); COUNT is how many received
 * frames to print before ending (default 0: until interrupted). What bus a port is bound
 * to comes from QBE2650_CAN_PORT4 and QBE2650_CAN_PORT6, for example
 * QBE2650_CAN_PORT4=virtual to use the virtual bus "default".
 *
 * Build it with CMake (find_package(QBE2650_CAN)) or with pkg-config:
 *   cc can_example.c $(pkg-config --cflags --libs qbe2650-can) -o can_example
 */
#include <QBE2650_CAN.h>

#include <stdio.h>
#include <stdlib.h>

static const char* sendResult(int32_t result) {
    switch (result) {
    case CAN_OK:
        return "sent";
    case CAN_SEND_PENDING:
        return "waiting for another node to acknowledge it";
    case CAN_SEND_FULL:
        return "dropped: every transmit mailbox is busy";
    case CAN_SEND_INVALID:
        return "invalid frame";
    default:
        return "failed";
    }
}

static void printFrame(const char* direction, const CAN_MSG* m) {
    printf("%s %s %08X %s DLC %u", direction, m->IDE ? "ext" : "std", (unsigned)m->ID,
           m->RTR ? "remote" : "data", (unsigned)m->DLC);
    if (!m->RTR)
        for (unsigned i = 0; i < m->DLC && i < 8; ++i) printf(" %02X", m->Data[i]);
    printf("\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    const int port = argc > 1 ? atoi(argv[1]) : CAN_PORT_1;
    const long count = argc > 2 ? atol(argv[2]) : 0;
    if (port != CAN_PORT_1 && port != CAN_PORT_2) {
        fprintf(stderr, "usage: %s [PORT [COUNT]]  (PORT is 4 or 6)\n", argv[0]);
        return 2;
    }

    int32_t major = 0, minor = 0;
    CAN_Get_DLL_Version(&major, &minor);
    printf("library version %d.%d\n", (int)major, (int)minor);

    if (CAN_Connect(port) != CAN_OK) {
        fprintf(stderr, "cannot open port %d\n", port);
        return 1;
    }
    CAN_SetCANSpeed(12); /* 250 kbit/s */

    CAN_MSG frame = {0};
    frame.ID = 0x123;
    frame.DLC = 4;
    frame.Data[0] = 0xDE;
    frame.Data[1] = 0xAD;
    frame.Data[2] = 0xBE;
    frame.Data[3] = 0xEF;
    printFrame("send", &frame);
    printf("%s\n", sendResult(CAN_SetCANSendMessage(&frame)));
    fflush(stdout);

    CAN_MSG received;
    for (long n = 0; count == 0 || n < count; ++n) {
        if (CAN_Receive_Block(&received) != CAN_OK) break;
        printFrame("received", &received);
    }
    CAN_Disconnect();
    return 0;
}
