/* SPDX-License-Identifier: MIT */
/* A C program that ends while connected, as scripts and test tools do: it connects
 * port 4, optionally starts a thread waiting in CAN_Receive_Block, prints "connected"
 * and returns from main without CAN_Disconnect.
 *
 *   exit_connected [receiving]
 */
#include "QBE2650_CAN.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void* receiveForever(void* unused) {
    (void)unused;
    CAN_MSG m;
    while (CAN_Receive_Block(&m) == CAN_OK) {
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (CAN_Connect(CAN_PORT_1) != CAN_OK) return 2;
    if (argc > 1 && strcmp(argv[1], "receiving") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, receiveForever, NULL) != 0) return 3;
        pthread_detach(thread);
        usleep(50000); /* most likely inside CAN_Receive_Block by now */
    }
    puts("connected");
    return 0;
}
