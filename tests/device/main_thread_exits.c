/* SPDX-License-Identifier: MIT */
/* A program whose main thread ends while another runs on, as event-loop programs do:
 * main opens a port on BINDING, starts a thread that receives on it, prints "ready" and
 * calls pthread_exit() (its thread becomes a zombie while the process lives on). The
 * receiving thread takes frames until it has COUNT of them or none came for 10 s, then
 * prints "received N" and ends the process.
 *
 *   main_thread_exits BINDING COUNT
 */
#include "QBE2650_CAN.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static CAN_PORT* port;
static long wanted;

static void* receive(void* unused) {
    (void)unused;
    long got = 0;
    CAN_MSG m;
    while (got < wanted && CAN_Port_Receive(port, &m, 10000, NULL) == CAN_OK)
        ++got;
    printf("received %ld\n", got);
    fflush(stdout);
    exit(0);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: main_thread_exits BINDING COUNT\n");
        return 2;
    }
    wanted = strtol(argv[2], NULL, 10);
    char error[256] = "";
    if (CAN_Port_Open(argv[1], &port, error, sizeof error) != CAN_OK) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], error);
        return 1;
    }
    pthread_t receiver;
    if (pthread_create(&receiver, NULL, receive, NULL) != 0) return 1;
    printf("ready\n");
    fflush(stdout);
    pthread_exit(NULL);
}
