/* SPDX-License-Identifier: MIT */
/* A C program that ends while connected, as scripts and test tools do: it connects
 * port 4, optionally starts a thread waiting in CAN_Receive_Block, prints "connected"
 * and returns from main without CAN_Disconnect. With "port" it opens a port on what
 * port 4 names instead, and leaves it open; with "ports-busy" it opens two there, one
 * thread sending on the first all along and one waiting to receive on the second.
 *
 *   exit_connected [receiving | port | ports-busy]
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

static CAN_PORT* ports[2];

static void* sendOnPort(void* unused) {
    (void)unused;
    CAN_MSG m;
    memset(&m, 0, sizeof m);
    m.ID = 0x123;
    m.DLC = 1;
    for (;;)
        CAN_Port_Send(ports[0], &m); /* fails once the program's end has shut the port */
    return NULL;
}

static void* receiveOnPort(void* unused) {
    (void)unused;
    CAN_MSG m;
    while (CAN_Port_Receive(ports[1], &m, -1, NULL) == CAN_OK) {
    }
    return NULL;
}

int main(int argc, char** argv) {
    const int port = argc > 1 && strcmp(argv[1], "port") == 0;
    const int busy = argc > 1 && strcmp(argv[1], "ports-busy") == 0;
    if (port || busy) {
        for (int i = 0; i < 1 + busy; ++i)
            if (CAN_Port_Open("4", &ports[i], NULL, 0) != CAN_OK) return 2;
        void* (*const bodies[2])(void*) = {sendOnPort, receiveOnPort};
        for (int i = 0; busy && i < 2; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, NULL, bodies[i], NULL) != 0) return 3;
            pthread_detach(thread);
        }
        usleep(50000); /* the threads are most likely inside their calls by now */
        puts("connected");
        return 0;
    }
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
