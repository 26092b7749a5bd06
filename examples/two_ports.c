/* SPDX-License-Identifier: MIT */
/*
 * two_ports: both ports of one virtual bus in one process. It opens two ports on the
 * virtual bus NAME (default "two-ports"), sends a frame from each to the other and
 * prints what each received, with the time it was on the bus.
 *
 *   two_ports [NAME]
 *
 * Build it with CMake (find_package(QBE2650_CAN 1.4)) or with pkg-config:
 *   cc two_ports.c $(pkg-config --cflags --libs qbe2650-can) -o two_ports
 */
#include <QBE2650_CAN.h>

#include <inttypes.h>
#include <stdio.h>

static int exchange(CAN_PORT* from, CAN_PORT* to, const char* name, const CAN_MSG* msg) {
    CAN_MSG got;
    uint64_t at = 0;
    int32_t result = CAN_Port_Send(from, msg);
    if (result != CAN_OK) {
        fprintf(stderr, "%s: send failed (result %d)\n", name, (int)result);
        return 0;
    }
    result = CAN_Port_Receive(to, &got, 1000, &at);
    if (result != CAN_OK) {
        fprintf(stderr, "%s: %s\n", name, result == CAN_TIMEOUT ? "nothing received within 1 s" : "receive failed");
        return 0;
    }
    printf("%s: %s %08" PRIX32 " DLC %u", name, got.IDE ? "ext" : "std", got.ID, (unsigned)got.DLC);
    for (unsigned i = 0; i < got.DLC && !got.RTR; ++i)
        printf(" %02X", got.Data[i]);
    printf(" at %" PRIu64 ".%09" PRIu64 "\n", at / 1000000000u, at % 1000000000u);
    return 1;
}

int main(int argc, char** argv) {
    char binding[80];
    char error[256];
    CAN_PORT* first = NULL;
    CAN_PORT* second = NULL;
    CAN_MSG ping = {0, 0, 0x123, 2, {0xCA, 0xFE}, 0};
    CAN_MSG pong = {1, 0, 0x1ABCDEF0, 1, {0x42}, 0};
    int ok;

    snprintf(binding, sizeof binding, "virtual:%s", argc > 1 ? argv[1] : "two-ports");
    if (CAN_Port_Open(binding, &first, error, sizeof error) != CAN_OK ||
        CAN_Port_Open(binding, &second, error, sizeof error) != CAN_OK) {
        fprintf(stderr, "cannot open %s: %s\n", binding, error);
        if (first) CAN_Port_Close(first);
        return 1;
    }
    ok = exchange(first, second, "second port got", &ping) && exchange(second, first, "first port got", &pong);
    CAN_Port_Close(second);
    CAN_Port_Close(first);
    return ok ? 0 : 1;
}
