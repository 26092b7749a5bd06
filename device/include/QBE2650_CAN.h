/* SPDX-License-Identifier: MIT */
/*
 * QBE2650_CAN.h - the C interface of libQBE2650_CAN.so, the device library of the
 * QBE2650 CAN adapter.
 *
 * The library drives the adapter's two CAN ports, numbered 4 (first port) and 6
 * (second port). The classic interface holds one connection at a time: there is no
 * handle, every call after a successful CAN_Connect works on that port until
 * CAN_Disconnect (or the next CAN_Connect, which closes the open connection first).
 * The port interface at the end of this file opens any number of ports, each with a
 * handle.
 *
 * Results: every function returns a 32-bit signed integer; 1 (CAN_OK) means success
 * unless a function says otherwise. On a closed connection every call except
 * CAN_Get_DLL_Version and CAN_Disconnect returns at once with CAN_FAILED.
 *
 * Threads: the library may be called from several threads at once. CAN_Receive_Block
 * is meant to run on a thread of its own; it returns CAN_FAILED within 50 ms of a
 * CAN_Disconnect (or CAN_Connect) made by another thread.
 *
 * Which bus serves a port is chosen when it is connected, from the environment
 * variables QBE2650_CAN_PORT4 and QBE2650_CAN_PORT6:
 *   virtual            the virtual bus "default" (shared by this user's processes)
 *   virtual:NAME       the virtual bus NAME (letters, digits, '.', '_', '-'; at most 64)
 *   virtual:NAME?wire  the same bus, asked for as a wire bus (since 1.7; see below)
 *   virtual:NAME?ideal the same bus, asked for as an ideal bus (since 1.7)
 *   (and virtual?wire, virtual?ideal for the bus "default")
 *   socketcan:IFNAME   the SocketCAN network interface IFNAME (can0, vcan0, ...)
 *   IFNAME             the same, as a bare interface name (since 1.5)
 *   socketcand://HOST[:PORT]/BUS   the bus BUS of the socketcand server at HOST (port
 *                      29536 unless given; an IPv6 address in brackets), over TCP in the
 *                      protocol's raw mode (since 1.7). A send's CAN_OK means the frame
 *                      was handed to the connection: the server acknowledges it on its
 *                      bus as a gateway does, no node of the far bus is heard. The bit
 *                      rate is the server's (CAN_SetCANSpeed fails, with the reason); a
 *                      dropped connection is a lost bus: the frames received before it
 *                      are handed out, then every call fails, and CAN_Port_GetLastError
 *                      gives the reason (with the system's error number, 0 when the
 *                      server closed the connection).
 * An unset variable means socketcan:can0 for port 4 and socketcan:can1 for port 6 when
 * that interface exists, the virtual bus "default" otherwise. At each CAN_Connect the
 * library writes one line to standard error saying what the port is bound to (for a
 * SocketCAN controller with its state and bit rate, when the kernel reports them), or why
 * it could not be bound (for an interface that is down or missing, with the `ip link`
 * command that fixes it); it writes nothing else, and nothing it calls does. The line is
 * always one line: control characters in a variable's value are shown as escapes (\n,
 * \xHH), and a value longer than 80 bytes is cut, with its length given.
 *
 * A program may end (return from main, call exit) while connected, even with a
 * CAN_Receive_Block waiting on another thread: the library then closes the connection
 * as CAN_Disconnect does, and that receive returns CAN_FAILED. Ports (CAN_Port_Open)
 * still open then are shut down likewise, whatever their threads are doing: a waiting
 * CAN_Port_Receive returns CAN_FAILED, every later call on the port fails, and its node
 * leaves the bus; the port itself stays valid until CAN_Port_Close, which a later
 * destructor may still call. This is done by the library's static destructors (at exit,
 * or when the library is unloaded); a process ended by a signal runs none, and its nodes
 * are left as a crashed process leaves them. A connection and a port belong to the
 * process that opened them: in a forked child every call on an inherited one fails (on
 * either kind of bus), and the child does not shut down, at its exit, what it inherited.
 *
 * The virtual bus is shared memory in a file of the user's runtime directory; the file
 * is removed when the last node leaves. One process at a time holds the bus while it
 * delivers a frame, and the hold is never taken from a process that is alive, whatever
 * its state; a process that dies holding the bus is replaced as soon as the kernel has
 * closed its files. Instead of waiting long, a call fails: a send (and the other calls
 * that change the bus) returns CAN_FAILED after about 5 ms when the holder is stopped
 * (Ctrl+Z, a debugger), and after 25 ms when it runs, or is starved or frozen, without
 * letting go; CAN_Connect waits up to 1 s for a running holder (failing at once, with
 * the reason, for a stopped one), and up to 2 s for another process opening or leaving
 * the file. These times count from the call, whatever other threads of this process
 * wait for too. A result is the truth: CAN_OK means every node on the bus at that bit
 * rate whose filters pass the frame got it (on a wire bus: gets it at the frame's end),
 * or lost it to its own full receive queue; CAN_FAILED means nobody got it. CAN_Disconnect (and the end of the program) waits for this process's
 * own calls inside the bus, about 25 ms at most, and never on another process.
 *
 * Two kinds of virtual bus (since 1.7). A wire bus (the default, "?wire") models the
 * wire of each bit rate; an ideal bus ("?ideal", the only kind before 1.7) delivers a
 * frame the moment it is sent: nothing takes time and nothing goes wrong but a missing
 * acknowledgement, for those who want raw speed. On a wire bus every frame
 * occupies the bus for its exact bits (CAN_Port_FrameBits, CAN_BITS_EXACT) at the
 * port's bit rate, one at a time; the frames waiting when the bus goes idle leave in
 * arbitration order (lower identifier first; a standard frame before an extended one
 * with the same leading 11 bits, a data frame before a remote one), each port's own in
 * the order it sent them; a frame nobody acknowledges is an error frame and goes again
 * at the next idle bus; every port keeps its error counters as a controller does. A
 * received frame's time (CAN_Port_Receive's time_ns) is the end of the frame on the
 * bus's own clock: CLOCK_MONOTONIC with an offset to CLOCK_REALTIME fixed when the
 * bus's first port joined, so two frames' times are never closer than the later one's
 * bits. A send on a wire bus waits for no frame time (0 frame times): it answers at once
 * from the bus's schedule, as a controller's transmit request does, and the frame's
 * receivers get it at its end on the bus's clock (see CAN_SetCANSendMessage). A thread
 * of the port's own, from its first send to its close, ends its frames on the bus's
 * clock when no other node does it first; it sleeps while none of them waits.
 * A bus is of the kind its first port gave it (a bus named without "?" takes the kind
 * of the bus it finds, the default for a new one); a port that asks for the other kind
 * of a bus that has ports is refused, with the reason. No physical layer is modelled
 * (sample point, synchronisation, propagation delay), nor CAN FD.
 *
 * A partner that dies stops acknowledging within about 2 ms of the kernel's freeing
 * its place, or of its process showing as exiting or killed; how soon that is seen
 * depends on the scheduler, and on a loaded machine the sending process itself waits
 * for a processor (bench/fault_bounds measures both).
 *
 * Nothing another process writes into the bus file is trusted: a received frame always
 * keeps the rules of a frame (a broken one is dropped and counted as lost, as in an
 * overrun), and a file cut short makes every call on the connection fail. For that the
 * library handles SIGBUS for the faults inside its own mappings (see the manual page for
 * what it installs); every other SIGBUS goes where it would have gone without the
 * library. A thread that blocks SIGBUS while it calls the library is killed when the
 * file is cut short under it, as with any mapped file. Every descriptor of the library
 * is 3 or above.
 *
 * Records are little-endian and packed exactly as declared: 20 bytes each.
 */
#ifndef QBE2650_CAN_H
#define QBE2650_CAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QBE2650_CAN_API __attribute__((visibility("default")))
#else
#define QBE2650_CAN_API
#endif

/* Results. */
#define CAN_FAILED 0         /* the call failed; for CAN_SetCANSendMessage: the frame was not sent */
#define CAN_OK 1             /* success */
#define CAN_SEND_PENDING 2   /* CAN_SetCANSendMessage: not acknowledged yet, waiting in a mailbox */
#define CAN_SEND_FULL 3      /* CAN_SetCANSendMessage: every transmit mailbox is busy; frame dropped */
#define CAN_SEND_INVALID 4   /* CAN_SetCANSendMessage: no bus can carry this record; nothing sent */
#define CAN_TIMEOUT 5        /* CAN_Port_Receive: no frame came within the time given */

/* Ports. */
#define CAN_PORT_1 4
#define CAN_PORT_2 6

/* Controller error codes, as CAN_GetCANErrorCode reports them. */
#define CAN_ERROR_NONE 0x00          /* no error */
#define CAN_ERROR_STUFF 0x10         /* stuff error */
#define CAN_ERROR_FORM 0x20          /* form error */
#define CAN_ERROR_ACK 0x30           /* acknowledgement error: no other node acknowledged */
#define CAN_ERROR_BIT_RECESSIVE 0x40 /* sent a recessive bit, read back a dominant one */
#define CAN_ERROR_BIT_DOMINANT 0x50  /* sent a dominant bit, read back a recessive one */
#define CAN_ERROR_CRC 0x60           /* CRC error */
#define CAN_ERROR_SOFTWARE 0x70      /* software-set error; neither bus of this library reports it */
#define CAN_ERROR_COMMAND 0xFF       /* command error; neither bus of this library reports it */

/* Message record: a CAN frame sent or received. */
typedef struct CAN_MSG {
    uint16_t IDE;      /* 0: standard 11-bit identifier, 1: extended 29-bit identifier */
    uint16_t Reserved; /* zero; CAN_MSG_ERROR_FRAME on an error frame (CAN_Port_SetErrorFrames;
                          sent, see CAN_Port_Send) */
    uint32_t ID;       /* identifier */
    uint16_t DLC;      /* data length code, 0 to 8 */
    uint8_t Data[8];   /* data bytes in order; only the first DLC are carried */
    uint16_t RTR;      /* 0: data frame, 1: remote frame */
} CAN_MSG;

/* Filter record: one of the 14 acceptance filter slots.
 *
 * A frame's word is its ID, plus 0x80000000 when extended and 0x40000000 when
 * remote; a slot's word is built the same way from the slot's ID, IDE and RTR. A slot
 * passes a frame when (frame word & Mask) == (slot word & Mask), so a Mask of 0 passes
 * everything. A frame is received when any enabled slot passes it; with every slot
 * disabled nothing is received. Each connection starts with slot 0 enabled, ID 0 and
 * Mask 0 (everything passes), and slots 1 to 13 disabled. */
typedef struct CAN_FILTER {
    uint16_t Number;     /* slot, 0 to 13 */
    uint16_t Reserved0;  /* zero */
    uint32_t ID;         /* acceptance identifier */
    uint32_t Mask;       /* acceptance mask */
    uint16_t RTR;        /* 0: data, 1: remote */
    uint16_t IDE;        /* 0: standard, 1: extended */
    uint16_t Activation; /* 0: disabled, 1: enabled */
    uint16_t Reserved1;  /* zero */
} CAN_FILTER;

/* Sets *major and *minor to the version of the classic interface, 1.3 (the functions
 * up to CAN_SetCANStopTransmit), which programs written for the adapter check. It stays
 * while the library only adds beside it, so it is not the library's own version: that
 * one names the file, libQBE2650_CAN.so.1.MINOR.PATCH, and the "since" notes of the
 * port interface count in it. Returns CAN_OK (CAN_FAILED when a pointer is null).
 * Works with or without a connection. */
QBE2650_CAN_API int32_t CAN_Get_DLL_Version(int32_t* major, int32_t* minor);

/* Opens port 4 or 6; an open connection is closed first. Returns CAN_OK when the port
 * is open; CAN_FAILED for any other port number, a bus that cannot be reached, or a
 * variable naming no known backend. The port starts at bit-rate code 12 (250 kbit/s)
 * with the default filters (see CAN_FILTER), an empty receive queue and error code 0. */
QBE2650_CAN_API int32_t CAN_Connect(int32_t port);

/* Closes the connection, if any, and wakes a CAN_Receive_Block waiting on it. Frames
 * still waiting in transmit mailboxes are dropped. Returns CAN_OK. Never waits on
 * another process. */
QBE2650_CAN_API int32_t CAN_Disconnect(void);

/* Sets *version to the adapter's firmware version. CAN_OK when valid; CAN_FAILED on a
 * closed connection or when the port has no version to report. */
QBE2650_CAN_API int32_t CAN_ReadFWVersion(uint8_t* version);

/* Sets the bit rate by code: 0 12.5k, 1 16k, 2 20k, 3 25k, 4 31.25k, 5 40k, 6 50k,
 * 7 62.5k, 8 80k, 9 100k, 10 125k, 11 200k, 12 250k, 13 400k, 14 500k, 15 1M bit/s.
 * CAN_OK when applied; CAN_FAILED for another code or when the port cannot change it. */
QBE2650_CAN_API int32_t CAN_SetCANSpeed(int32_t code);

/* Programs one acceptance filter slot (see CAN_FILTER). CAN_OK when applied;
 * CAN_FAILED for a slot above 13, an RTR, IDE or Activation other than 0 or 1, or a
 * closed connection. */
QBE2650_CAN_API int32_t CAN_SetCANFilter(const CAN_FILTER* filter);

/* Sends one frame.
 *   CAN_OK            sent and acknowledged by another node
 *   CAN_FAILED        not sent (closed connection, null record, or the bus refused it;
 *                     on the virtual bus also: another process, stopped, holds the bus)
 *   CAN_SEND_PENDING  not acknowledged (yet): it waits in a transmit mailbox and goes out
 *                     as soon as another node at the same bit rate is on the bus (on the
 *                     virtual bus, a node that died stops acknowledging within a few
 *                     milliseconds); on a wire bus whenever it does not go out at once
 *                     (see below), and it goes out when it can
 *   CAN_SEND_FULL     all three transmit mailboxes are waiting; this frame is dropped
 *   CAN_SEND_INVALID  IDE or RTR not 0 or 1, DLC above 8, or an ID beyond 11 bits
 *                     (IDE 0) or 29 bits (IDE 1); an error frame that is not laid out
 *                     as one or that this bus cannot carry (see CAN_Port_Send);
 *                     nothing is sent
 * A data frame carries its first DLC data bytes, a remote frame none.
 *
 * On a wire bus a send waits for no frame time: it answers from the bus's schedule at
 * once. The frames of a mailbox that waits leave in the order they were sent, and a
 * port's close (or CAN_Disconnect) drops those still waiting: CAN_Port_WaitSent (or
 * CAN_WaitSent) waits for them first.
 *   CAN_OK            the frame went on the bus now (the bus was idle and no earlier
 *                     frame of this port waited) and will be acknowledged (it won
 *                     arbitration, a node that acknowledges is on the bus, no fault
 *                     destroys it); its receivers get it at its end, one frame time later
 *   CAN_SEND_PENDING  it waits in a mailbox: the bus is busy with a frame (of another
 *                     node or of this port), earlier frames of this port wait, nobody
 *                     acknowledges, a fault destroys its try, or the port is bus-off
 *   CAN_SEND_FULL     all three mailboxes wait, as above
 * So a sender that sends back to back gets CAN_OK for its first frame, CAN_SEND_PENDING
 * for the next two and CAN_SEND_FULL while the three wait; CAN_Port_SendTimeout waits
 * for a mailbox instead, and keeps the bus full from one thread.
 *
 * On SocketCAN the acknowledgement is the kernel's transmit confirmation: the driver
 * hands our frame back once it went out on the wire, which a controller only does when
 * another node acknowledged it. One frame of ours is in the kernel at a time; the other
 * two mailboxes are held in the library and follow it when it is confirmed (seen by a
 * waiting CAN_Receive_Block, or else by the next call on the connection).
 *   CAN_OK            the confirmation came within four frame times at the interface's
 *                     bit rate (160 bits each), and not less than 20 ms
 *   CAN_SEND_PENDING  it did not (no other node, another bit rate, or a bus so busy
 *                     that the frame lost arbitration all that time); the frame stays
 *                     in its mailbox
 *   CAN_SEND_FULL     three frames of ours wait, or the interface's own queue is full
 *                     (other programs sending); the frame is not handed to the kernel
 * Interfaces without a controller confirm every frame at once: on vcan (and drivers
 * that do not confirm from the controller) CAN_OK means only that the kernel took it. */
QBE2650_CAN_API int32_t CAN_SetCANSendMessage(const CAN_MSG* msg);

/* Waits for the next received frame and writes it to *msg (Reserved set to 0, data
 * bytes beyond DLC, and all data bytes of a remote frame, set to 0). CAN_OK when a
 * frame was written; CAN_FAILED, with *msg untouched, on a closed connection or when
 * the connection is closed while waiting. */
QBE2650_CAN_API int32_t CAN_Receive_Block(CAN_MSG* msg);

/* Sets *code to the controller's last error, one of the CAN_ERROR_ codes from
 * CAN_ERROR_NONE (0x00) to CAN_ERROR_CRC (0x60). CAN_OK when valid; CAN_FAILED on a
 * closed connection. On SocketCAN: the controller's error frames when it reports them
 * (ip link ... berr-reporting on); CAN_ERROR_ACK (0x30) while frames of ours wait
 * unacknowledged, and CAN_ERROR_NONE once a confirmation comes. Error frames that
 * report only the controller's state (error-passive, bus-off, restarted) leave the code
 * as it is. */
QBE2650_CAN_API int32_t CAN_GetCANErrorCode(uint8_t* code);

/* Drops every received frame not yet taken by CAN_Receive_Block. CAN_OK when done.
 * The receive queue holds at least 4096 frames; a frame that arrives while it is full
 * is dropped (an overrun). */
QBE2650_CAN_API int32_t CAN_SetCANClearReceiveFIFO(void);

/* Drops the frames waiting in the transmit mailboxes. CAN_OK when nothing sent through
 * this connection is left waiting. On SocketCAN the frames held in the library are
 * dropped, but the one the kernel already has cannot be recalled (the kernel offers an
 * unprivileged program no way to; taking the interface down drops it): while it is not
 * confirmed the result is CAN_FAILED, and it still goes out when a node answers. On a
 * wire bus the frame on the bus at that moment ends as it ends and, if it fails, is not
 * tried again. */
QBE2650_CAN_API int32_t CAN_SetCANStopTransmit(void);

/* As CAN_Port_WaitSent (below), on the connection (since 1.7): waits up to timeout_ms
 * for the frames its sends left in the transmit mailboxes to go out, before a
 * CAN_Disconnect that would drop them. CAN_FAILED also on a closed connection. */
QBE2650_CAN_API int32_t CAN_WaitSent(int32_t timeout_ms, int32_t* waiting);

/*
 * The port interface (since 1.4): any number of ports in one process, each a node of
 * its own, beside the classic connection above (which is one such port). Two ports on
 * one virtual bus exchange frames as two adapters wired to one bus do; two ports on one
 * SocketCAN interface see each other's frames as two sockets do. A port never receives
 * its own frames. Nothing of this interface writes to standard error.
 *
 * Threads: any function may be called on different ports from different threads at
 * once; on one port, one receiver and any number of senders at once.
 */
typedef struct CAN_PORT CAN_PORT; /* opaque */

typedef struct CAN_PORT_STATS {
    uint64_t Sent;     /* frames this port sent with result CAN_OK; on a wire bus (since
                          1.7) every frame of the port that went out and was acknowledged,
                          whether its send answered CAN_OK or it waited in a mailbox */
    uint64_t Received; /* frames handed to the caller */
    uint64_t Lost;     /* frames meant for this port that it lost: dropped by its full
                          receive queue, or broken (see CAN_Port_GetStats) */
} CAN_PORT_STATS;

/* The same counters and one more (since 1.6, CAN_Port_GetStatsEx). */
typedef struct CAN_PORT_STATS_EX {
    uint64_t Sent;
    uint64_t Received;
    uint64_t Lost;
    uint64_t Cleared; /* frames meant for this port that a Clear Receive FIFO dropped */
} CAN_PORT_STATS_EX;

/* Opens a port. `binding` is one of the values of QBE2650_CAN_PORT4/6 (virtual,
 * virtual:NAME, socketcan:IFNAME), a bare SocketCAN interface name (since 1.5; any text
 * without ':'), or "4" or "6" for what that port's variable (or its default) names. On success sets *port and returns CAN_OK. On failure returns
 * CAN_FAILED and writes the one-line reason to `error` (when not NULL), cut to
 * error_size bytes and always NUL-terminated. The port starts as CAN_Connect's does. */
QBE2650_CAN_API int32_t CAN_Port_Open(const char* binding, CAN_PORT** port, char* error, int32_t error_size);

/* As CAN_Port_Open, but the port is listen-only from the moment it is on the bus (since
 * 1.7): on a virtual bus it joins so, and acknowledges not even a frame that waited for
 * a node to come, as a port opened and then made listen-only (CAN_Port_SetListenOnly)
 * may in between. Only a virtual bus takes it: on SocketCAN listen-only is the
 * controller's mode for every program on the interface, and a socketcand server's bus
 * has none, so those are refused with the reason (CAN_FAILED, nothing opened). */
QBE2650_CAN_API int32_t CAN_Port_OpenListenOnly(const char* binding, CAN_PORT** port, char* error,
                                                int32_t error_size);

/* Closes the port: a CAN_Port_Receive waiting on another thread returns CAN_FAILED
 * within 50 ms, and the port is freed once no call of another thread is inside it.
 * Using a port after closing it (closing it again included) is an error, as with free.
 * A port the program's end has shut down (see above) is still closed this way.
 * CAN_OK; CAN_FAILED for a NULL port. */
QBE2650_CAN_API int32_t CAN_Port_Close(CAN_PORT* port);

/* As CAN_SetCANSendMessage, on this port. A record with Reserved set to
 * CAN_MSG_ERROR_FRAME is an error frame (since 1.7), laid out as CAN_Port_Receive gives
 * one (see CAN_Port_SetErrorFrames): IDE 1, RTR 0, DLC 8, ID the error class bits (at
 * least one, none beyond 0x1FFFFFFF) and the details in Data; anything else is
 * CAN_SEND_INVALID. Only a SocketCAN interface that carries frames as they are (vcan,
 * vxcan) takes one: it goes out with CAN_ERR_FLAG and its class bits in can_id, and reaches
 * the sockets that asked for its classes (CAN_RAW_ERR_FILTER, candump -e). Everywhere
 * else the error frame is refused with CAN_SEND_INVALID and nothing is sent: a virtual bus
 * has only the error frames its controllers see, a socketcand bus has no way to carry
 * one, and a controller (can0) would put the record on the wire as a data frame. */
QBE2650_CAN_API int32_t CAN_Port_Send(CAN_PORT* port, const CAN_MSG* msg);

/* Takes the next received frame into *msg (as CAN_Receive_Block writes it).
 * timeout_ms: -1 waits for ever, 0 takes only a frame that is already there, otherwise
 * waits at most that many milliseconds. Returns CAN_OK with a frame, CAN_TIMEOUT when
 * none came in time, CAN_FAILED when the port is closed or lost (or an argument is bad:
 * NULL, a timeout below -1; CAN_Port_GetLastError says why, and what a SocketCAN
 * interface that goes down or away does to a receive). *time_ns (time_ns may be NULL)
 * is when the frame was on the bus, in nanoseconds since the Unix epoch
 * (CLOCK_REALTIME): the sender's send time on an ideal virtual bus, the end of the frame
 * on a wire bus, the kernel's receive time on SocketCAN. A wait sleeps, but not without
 * a break: on the virtual bus it wakes 50 times a second to look whether its port is
 * closing, which costs little processor time, not none. */
QBE2650_CAN_API int32_t CAN_Port_Receive(CAN_PORT* port, CAN_MSG* msg, int32_t timeout_ms, uint64_t* time_ns);

/* As the classic functions of the same names, on this port. */
QBE2650_CAN_API int32_t CAN_Port_SetCANSpeed(CAN_PORT* port, int32_t code);
QBE2650_CAN_API int32_t CAN_Port_SetCANFilter(CAN_PORT* port, const CAN_FILTER* filter);
QBE2650_CAN_API int32_t CAN_Port_GetCANErrorCode(CAN_PORT* port, uint8_t* code);
QBE2650_CAN_API int32_t CAN_Port_SetCANStopTransmit(CAN_PORT* port);
QBE2650_CAN_API int32_t CAN_Port_SetCANClearReceiveFIFO(CAN_PORT* port);

/* Sets *stats to the port's counters since it opened. Every frame delivered to the
 * port is counted once, in exactly one place, so that at every moment
 *
 *     Delivered = Received + Lost + Cleared + Waiting
 *
 * Delivered: on a virtual bus, every frame that went out on the bus (a send that
 * returned CAN_OK, or a frame that waited in a transmit mailbox and went out later)
 * while this port was on it at the frame's bit rate with a filter slot passing it; on
 * SocketCAN, every frame the kernel queued for the port's socket that its filter slots
 * pass (error frames asked for with CAN_Port_SetErrorFrames among them). Received:
 * frames handed to the caller. Lost: frames the port's full receive queue dropped (an
 * overrun), and frames dropped as they were taken because another process had written
 * over them in the bus file so that they broke the rules of a frame. Cleared
 * (CAN_Port_GetStatsEx): frames that CAN_Port_SetCANClearReceiveFIFO dropped. Waiting:
 * frames in the receive queue now; none once CAN_Port_Receive with a timeout of 0
 * returned CAN_TIMEOUT and nothing was delivered since. So on a virtual bus, a sender's
 * CAN_OK results for frames this port's slots pass (none of them left waiting in a
 * mailbox) add up, once the queue is empty, to Received + Lost + Cleared; on a wire bus
 * its Sent does, for frames all slots pass, once its mailboxes are empty.
 * Where it cannot hold: on a virtual bus, a ring whose indices another process wrote
 * over is emptied and its frames are in no count, and a drop count written over there
 * is not believed (it adds nothing); on SocketCAN, frames a controller itself loses to
 * an overrun of its receive FIFO never reach the kernel, whose driver counts the
 * overruns, not the frames (ip -statistics link: RX errors), and the kernel's count of
 * what the socket dropped, which Lost takes, also counts this port's own transmit
 * confirmations and error frames not asked for that were dropped with them. CAN_OK;
 * CAN_FAILED for a NULL argument or a port whose bus was lost. */
QBE2650_CAN_API int32_t CAN_Port_GetStats(CAN_PORT* port, CAN_PORT_STATS* stats);

/* As CAN_Port_GetStats, with Cleared (since 1.6). */
QBE2650_CAN_API int32_t CAN_Port_GetStatsEx(CAN_PORT* port, CAN_PORT_STATS_EX* stats);

/* As CAN_Port_SetCANSpeed, and on failure writes the one-line reason to `error` (when
 * not NULL) as CAN_Port_Open does: on SocketCAN that the interface has no bit rate to
 * set (vcan), that changing it needs the right to reconfigure the interface (root or
 * CAP_NET_ADMIN), or what the driver said when it refused the rate; on a virtual bus
 * that another process holds the bus, or that the bus file was cut short. An empty
 * string on success (since 1.6). */
QBE2650_CAN_API int32_t CAN_Port_SetCANSpeedEx(CAN_PORT* port, int32_t code, char* error, int32_t error_size);

/* As CAN_Port_Send, but while every transmit mailbox is busy it waits for one to free,
 * up to timeout_ms milliseconds (-1: until one frees or the port is closed; 0: does not
 * wait, as CAN_Port_Send), and sends the frame into it (since 1.7). Returns what
 * CAN_Port_Send returns for the frame once a mailbox took it; CAN_SEND_FULL when none
 * freed in time (the frame is dropped); CAN_FAILED for a timeout below -1, and within
 * 50 ms of a CAN_Port_Close on another thread. The wait sleeps, with a break of at most
 * 2 ms between looks at the mailboxes (on a wire bus it wakes when the frame on the bus
 * ends): it costs little processor time, not none. */
QBE2650_CAN_API int32_t CAN_Port_SendTimeout(CAN_PORT* port, const CAN_MSG* msg, int32_t timeout_ms);

/* Waits until none of the frames this port's sends left in its transmit mailboxes
 * waits any more (they went out, or CAN_Port_SetCANStopTransmit dropped them), up to
 * timeout_ms milliseconds (-1: until then or the port is closed; 0: only looks), and
 * sets *waiting (when not NULL) to how many still wait (since 1.7). So a program that
 * must not lose the frames it sent calls it before it closes the port. CAN_OK when none
 * waits; CAN_SEND_PENDING when some still wait at the timeout (nobody acknowledges, the
 * bus is busy with frames that win); CAN_FAILED for a timeout below -1, a port whose
 * bus was lost, within 50 ms of a CAN_Port_Close on another thread, and on a SocketCAN
 * interface or a socketcand server (which do not tell). It sleeps as
 * CAN_Port_SendTimeout does. */
QBE2650_CAN_API int32_t CAN_Port_WaitSent(CAN_PORT* port, int32_t timeout_ms, int32_t* waiting);

/*
 * What a binding means, the bit-rate table and the buses within reach (since 1.5):
 * what the library decides, asked of it, so that a caller keeps no copy of its rules.
 */

/* Kinds of bus a binding resolves to. */
#define CAN_KIND_VIRTUAL 1   /* a virtual bus of this user */
#define CAN_KIND_SOCKETCAN 2 /* a SocketCAN network interface */
#define CAN_KIND_SOCKETCAND 3 /* a bus behind a socketcand server (since 1.7) */

/* Bit-rate codes run from 0 to CAN_BITRATE_CODES - 1 (see CAN_SetCANSpeed). */
#define CAN_BITRATE_CODES 16
/* Acceptance filter slots run from 0 to CAN_FILTER_SLOTS - 1 (CAN_FILTER.Number). */
#define CAN_FILTER_SLOTS 14

/* What a binding or an open port resolves to. Every text is NUL-terminated. */
typedef struct CAN_PORT_INFO {
    int32_t Kind;      /* CAN_KIND_VIRTUAL, CAN_KIND_SOCKETCAN or CAN_KIND_SOCKETCAND */
    uint32_t BitRate;  /* bit/s; 0 when the bus has none (vcan) or it is not known */
    char Binding[80];  /* the binding that opens this bus: virtual:NAME, socketcan:IFNAME or
                          socketcand://HOST[:PORT]/BUS */
    char Name[72];     /* the bus's name ("default", "lab"), the interface's ("can0"), or
                          a socketcand bus's HOST[:PORT]/BUS */
    char Folder[4096]; /* a virtual bus: the folder that holds its file; empty otherwise */
} CAN_PORT_INFO;

/* Error frames (since 1.5). A port hands none to its caller unless asked: after
 * CAN_Port_SetErrorFrames with a mask of error classes (the CAN_ERR_ class bits of
 * <linux/can/error.h>: 0x1FFFFFFF for all), CAN_Port_Receive also returns the error
 * frames of those classes that a SocketCAN controller reports, as records with Reserved
 * set to CAN_MSG_ERROR_FRAME, IDE 1, ID the class bits, DLC 8 and the details in Data
 * (as the kernel gives them). A mask of 0 stops them. A wire bus (since 1.7) gives them as
 * a SocketCAN controller does: a bus error (CAN_ERR_PROT | CAN_ERR_BUSERROR, the type in
 * Data[2] with CAN_ERR_PROT_TX for the transmitter, the place in Data[3]; CAN_ERR_ACK too
 * for a missing acknowledgement), a change of state (CAN_ERR_CRTL with warning, passive
 * or active in Data[1]; CAN_ERR_BUSOFF; CAN_ERR_RESTARTED), each with CAN_ERR_CNT and
 * TEC and REC in Data[6] and Data[7]; the tries a port alone makes once error-passive each
 * bring their ACK error, TEC staying at 128. An ideal virtual bus has none: it accepts any
 * mask and hands none.
 * A record received so goes on unchanged to vcan with CAN_Port_Send.
 * CAN_OK; CAN_FAILED for a NULL or closed port. */
#define CAN_MSG_ERROR_FRAME 1
QBE2650_CAN_API int32_t CAN_Port_SetErrorFrames(CAN_PORT* port, uint32_t mask);

/* The bits a frame takes on the wire (since 1.7), from its start of frame to the end of
 * the intermission after it: the stuffed part (start of frame to the end of the CRC
 * sequence: standard 34 + 8 x DLC bits, extended 54 + 8 x DLC, no data bits in a remote
 * frame) with its stuff bits, then 13 bits (CRC delimiter, ACK slot and delimiter, 7 of
 * end of frame, 3 of intermission). `stuffing`: CAN_BITS_EXACT counts the stuff bits of
 * this frame (its identifier, data and CRC-15), CAN_BITS_WORST_CASE the most a frame of
 * its form can have, CAN_BITS_UNSTUFFED none. So an 8-byte standard data frame takes 111
 * bits unstuffed and at most 135, a DLC 0 standard frame 47 to 55. CAN_OK with *bits set;
 * CAN_FAILED for a NULL pointer, an unknown `stuffing` or a record no bus carries. */
#define CAN_BITS_EXACT 0
#define CAN_BITS_WORST_CASE 1
#define CAN_BITS_UNSTUFFED 2
QBE2650_CAN_API int32_t CAN_Port_FrameBits(const CAN_MSG* msg, int32_t stuffing, uint32_t* bits);

/* The controller's fault confinement (since 1.7): its state and its transmit and receive
 * error counters (TEC, REC), as a controller counts them: a transmitter that sees an
 * error adds 8 to TEC, a receiver 1 to REC (8 in some cases), a frame sent without error
 * takes 1 from TEC, one received 1 from REC. Error-warning from 96 on either counter,
 * error-passive from 128, bus-off when TEC goes above 255 (TxErrors then reads 256): the
 * port takes no part in the bus, its frames wait, until it may restart and the bus was
 * idle for 128 x 11 bit times; it is then error-active with both counters at 0. An
 * error-passive transmitter whose only error is that nobody acknowledged does not count
 * it, so a port alone on a wire bus is error-passive after 16 tries and stays there. On a
 * wire bus (see above) all of it happens; on an ideal bus a port is always error-active
 * with both counters at 0. On SocketCAN it is what the link reports (ip -details link: the
 * state and berr-counter; counters 0 where the driver gives none); CAN_FAILED on an
 * interface that reports no state (vcan). */
#define CAN_STATE_ERROR_ACTIVE 0
#define CAN_STATE_ERROR_WARNING 1
#define CAN_STATE_ERROR_PASSIVE 2
#define CAN_STATE_BUS_OFF 3
typedef struct CAN_PORT_STATE {
    int32_t State;     /* a CAN_STATE_ code */
    uint32_t TxErrors; /* TEC, 0 to 256 */
    uint32_t RxErrors; /* REC, 0 to 255 */
} CAN_PORT_STATE;
/* CAN_OK with *state set; CAN_FAILED for a NULL argument, a closed port or a bus that
 * cannot tell. */
QBE2650_CAN_API int32_t CAN_Port_GetState(CAN_PORT* port, CAN_PORT_STATE* state);
/* Listen-only (since 1.7): with `on` 1 the port receives every frame its filters pass and
 * never acknowledges one, nor sends (CAN_Port_Send returns CAN_FAILED; frames waiting in
 * its mailboxes wait), as SocketCAN's listen-only mode; 0 ends it. So a port alone with
 * a listen-only one still meets nobody who acknowledges. CAN_OK; CAN_FAILED for a NULL
 * or closed port, `on` not 0 or 1, or a bus without it.
 * On a SocketCAN controller it is the controller's mode (ip link set ... type can
 * listen-only on), for every socket on the interface, and it stays after the port
 * closes, as the bit rate does: the kernel changes it only while the interface is down,
 * so the port takes it down and up again, which needs the right to reconfigure it (root
 * or CAP_NET_ADMIN) unless it is in that mode already; a frame the kernel then dropped
 * goes again once the port may send. Refused, with the reason in CAN_Port_GetLastError
 * and nothing changed: without that right (EPERM), on an interface without a controller
 * (vcan) or a driver without the mode (EOPNOTSUPP). */
QBE2650_CAN_API int32_t CAN_Port_SetListenOnly(CAN_PORT* port, int32_t on);
/* Restart after bus-off (since 1.7), as SocketCAN's restart-ms: with restart_ms 0 or more
 * the port may recover that many milliseconds after it went bus-off; with -1 (the
 * default) only after CAN_Port_Restart, which lets a bus-off port recover now (CAN_FAILED
 * when it is not bus-off). Recovery then takes 128 x 11 bit times of the bus. CAN_OK;
 * CAN_FAILED for a NULL or closed port, restart_ms below -1, or a bus without it.
 * On a SocketCAN controller CAN_Port_SetRestart sets the interface's restart-ms (-1 as
 * its 0, none; 0 as 1 ms, the shortest it has), for every socket on it and after the
 * port closes, as CAN_Port_SetListenOnly sets its mode (down and up again, with the same
 * right, unless it has that delay already); CAN_Port_Restart is ip link set ... type can
 * restart: refused (CAN_FAILED, the reason in CAN_Port_GetLastError) when the controller
 * is not bus-off (EBUSY), when it restarts by itself after restart-ms (EINVAL), without
 * the right (EPERM), and on an interface without a controller (vcan, EOPNOTSUPP). */
QBE2650_CAN_API int32_t CAN_Port_SetRestart(CAN_PORT* port, int32_t restart_ms);
QBE2650_CAN_API int32_t CAN_Port_Restart(CAN_PORT* port);
/* What CAN_Port_SetListenOnly and CAN_Port_SetRestart set (since 1.7): ListenOnly 1 or 0,
 * RestartMs as CAN_Port_SetRestart takes it (-1: only on CAN_Port_Restart). On SocketCAN
 * they are read from the link each time (ip -details link: LISTEN-ONLY among the
 * control modes, restart-ms), so a change another program made shows at once. CAN_OK;
 * CAN_FAILED for a NULL argument, a closed port or a bus without them (vcan). */
typedef struct CAN_PORT_MODE {
    int32_t ListenOnly;
    int32_t RestartMs;
} CAN_PORT_MODE;
QBE2650_CAN_API int32_t CAN_Port_GetMode(CAN_PORT* port, CAN_PORT_MODE* mode);

/* Faults on demand on a wire bus (since 1.7), as a disturber on the wire gives them, on
 * the bus of the port at the port's bit rate, whoever sends; one fault at a time per bus
 * and bit rate, each call replacing the last:
 *   CAN_FAULT_OFF       no fault from now on
 *   CAN_FAULT_DESTROY   destroys the frames whose identifier word (ID, plus 0x80000000
 *                       when extended and 0x40000000 when remote) & Mask equals ID & Mask
 *                       with Error: CAN_ERROR_BIT_RECESSIVE or CAN_ERROR_BIT_DOMINANT
 *                       (the transmitter sees it; the receivers see its error flag as a
 *                       stuff error), CAN_ERROR_STUFF, CAN_ERROR_FORM or CAN_ERROR_CRC
 *                       (the receivers see it; the transmitter sees their error flag as a
 *                       recessive bit error, after a CRC error as an ACK error). Each
 *                       controller's error code and counters then read what it saw; a
 *                       destroyed frame goes again at the next idle bus.
 *   CAN_FAULT_NO_ACK    withholds every acknowledgement of the frames that match
 *   CAN_FAULT_DOMINANT  holds the bus dominant for DurationUs (the frame on it is
 *                       destroyed, every controller counts the dominant bits)
 *   CAN_FAULT_BUS_OFF   the transmitter of the next frame that matches goes bus-off
 * Count: how many frames it takes (-1 until CAN_FAULT_OFF), Share: of the frames that
 * match, how many thousandths it takes (1000 or 0: all). So 32 frames destroyed with a
 * bit error drive their transmitter bus-off. CAN_OK; CAN_FAILED for a NULL argument, a
 * closed port, a kind, error, count or share not listed, or a bus without faults (an
 * ideal bus, SocketCAN). */
#define CAN_FAULT_OFF 0
#define CAN_FAULT_DESTROY 1
#define CAN_FAULT_NO_ACK 2
#define CAN_FAULT_DOMINANT 3
#define CAN_FAULT_BUS_OFF 4
typedef struct CAN_FAULT {
    int32_t Kind;        /* a CAN_FAULT_ code */
    int32_t Error;       /* CAN_FAULT_DESTROY: a CAN_ERROR_ code, as above */
    uint32_t ID, Mask;   /* the frames it matches (Mask 0: all) */
    int32_t Count;       /* frames, 1 or more; -1 until ended */
    uint32_t Share;      /* thousandths of the frames that match; 0 as 1000 */
    uint32_t DurationUs; /* CAN_FAULT_DOMINANT */
} CAN_FAULT;
QBE2650_CAN_API int32_t CAN_Port_SetFault(CAN_PORT* port, const CAN_FAULT* fault);

/* Resolves a binding as CAN_Port_Open would, without opening anything. It takes the
 * bindings CAN_Port_Open takes:
 *   virtual, virtual:NAME     a virtual bus ("default", NAME); NAME?wire and NAME?ideal
 *                             ask for its kind (since 1.7; Binding keeps the "?")
 *   socketcan:IFNAME, IFNAME  a SocketCAN interface (a bare name without ':' is one)
 *   4, 6                      what QBE2650_CAN_PORT4/6 names, or its default
 * Two bindings name the same bus when Kind, Name and Folder agree. BitRate is what a port
 * opened now would start at: 250000 on a virtual bus, the interface's own on SocketCAN.
 * A bus that does not exist yet (a virtual bus nobody opened, a missing interface) still
 * resolves. CAN_OK; CAN_FAILED with the reason in `error` (as CAN_Port_Open writes it)
 * for a binding of no known form or a name the bus cannot have. On CAN_OK `error` holds
 * a note, empty when there is none (since 1.7): for a virtual bus whose Folder is not in
 * XDG_RUNTIME_DIR because that folder was refused (a symbolic link, another user's, open
 * to others), which folder it was and why. */
QBE2650_CAN_API int32_t CAN_Port_Describe(const char* binding, CAN_PORT_INFO* info, char* error, int32_t error_size);

/* What an open port is bound to, with its current bit rate. On SocketCAN the bit rate
 * and the interface's name are read from the kernel when asked, by the interface's
 * index: a rate another program set, or a new name the interface was given, shows at
 * once. CAN_OK; CAN_FAILED for a NULL argument or a port whose bus was lost. */
QBE2650_CAN_API int32_t CAN_Port_GetInfo(CAN_PORT* port, CAN_PORT_INFO* info);

/* Why the port's calls fail (since 1.7), for a caller that reports it: writes the
 * one-line reason of the port's last failure on its bus to `error` (when not NULL), as
 * CAN_Port_Open writes a reason; an empty string when none failed. *errnum (errnum may
 * be NULL) is set to the system's error number behind it, 0 when there is none:
 *   ENODEV    the SocketCAN interface went away (ip link del, an unplugged adapter):
 *             a waiting CAN_Port_Receive (any timeout) and CAN_Receive_Block fail at
 *             once, and every later call on the port fails; a new port opens it once
 *             it is back
 *   ENETDOWN  the SocketCAN interface went down (ip link set ... down): a
 *             CAN_Port_Receive with a timeout (0 or more) fails once, at once, when the
 *             kernel reports it, and then, while the interface stays down, each fails
 *             once its time is up; sends fail. A receive without a timeout (-1, and
 *             CAN_Receive_Block) waits on through it. Once the interface is up again,
 *             the port works as before
 *   EPERM, EOPNOTSUPP, EBUSY, EINVAL
 *             a change of a SocketCAN controller's mode or restart, or a restart, was
 *             refused (see CAN_Port_SetListenOnly, CAN_Port_SetRestart); the port works
 *             on
 * A send refused because the SocketCAN controller is listen-only comes with 0, and the
 * port works on. The other reasons (the port is closed, it was inherited through
 * fork(), a virtual bus's file was cut short) come with 0: every later call fails.
 * CAN_OK; CAN_FAILED for a NULL port. */
QBE2650_CAN_API int32_t CAN_Port_GetLastError(CAN_PORT* port, int32_t* errnum, char* error, int32_t error_size);

/* The bit-rate table, both ways: *bitrate for a code from 0 to CAN_BITRATE_CODES - 1,
 * *code for one of those rates in bit/s. CAN_OK; CAN_FAILED for any other value or a
 * NULL pointer. */
QBE2650_CAN_API int32_t CAN_Port_BitRate(int32_t code, uint32_t* bitrate);
QBE2650_CAN_API int32_t CAN_Port_BitRateCode(uint32_t bitrate, int32_t* code);

/* The buses this process can reach now: the virtual buses of its runtime folder that
 * have at least one live node (a file that a killed process left, with nobody on it, is
 * not listed), then the machine's SocketCAN interfaces (link type CAN: real adapters,
 * vcan). Writes up to `capacity` entries to `infos` (NULL with capacity 0 to count) and
 * sets *count to how many there are, which may be more. Each entry's Binding opens it.
 * CAN_OK; CAN_FAILED for a NULL count or a negative capacity. */
QBE2650_CAN_API int32_t CAN_Port_Reachable(CAN_PORT_INFO* infos, int32_t capacity, int32_t* count);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records cross the library boundary byte for byte. */
#ifdef __cplusplus
#include <cstddef>
#define QBE2650_CAN_ASSERT static_assert
#else
#include <stddef.h>
#define QBE2650_CAN_ASSERT _Static_assert
#endif
QBE2650_CAN_ASSERT(sizeof(CAN_MSG) == 20, "CAN_MSG is 20 bytes");
QBE2650_CAN_ASSERT(offsetof(CAN_MSG, IDE) == 0, "CAN_MSG.IDE at 0");
QBE2650_CAN_ASSERT(offsetof(CAN_MSG, ID) == 4, "CAN_MSG.ID at 4");
QBE2650_CAN_ASSERT(offsetof(CAN_MSG, DLC) == 8, "CAN_MSG.DLC at 8");
QBE2650_CAN_ASSERT(offsetof(CAN_MSG, Data) == 10, "CAN_MSG.Data at 10");
QBE2650_CAN_ASSERT(offsetof(CAN_MSG, RTR) == 18, "CAN_MSG.RTR at 18");
QBE2650_CAN_ASSERT(sizeof(CAN_PORT_STATS) == 24, "CAN_PORT_STATS is 24 bytes");
QBE2650_CAN_ASSERT(sizeof(CAN_PORT_STATS_EX) == 32, "CAN_PORT_STATS_EX is 32 bytes");
QBE2650_CAN_ASSERT(sizeof(CAN_FILTER) == 20, "CAN_FILTER is 20 bytes");
QBE2650_CAN_ASSERT(sizeof(CAN_PORT_INFO) == 4256, "CAN_PORT_INFO is 4256 bytes");
QBE2650_CAN_ASSERT(offsetof(CAN_PORT_INFO, Binding) == 8, "CAN_PORT_INFO.Binding at 8");
QBE2650_CAN_ASSERT(offsetof(CAN_PORT_INFO, Name) == 88, "CAN_PORT_INFO.Name at 88");
QBE2650_CAN_ASSERT(offsetof(CAN_PORT_INFO, Folder) == 160, "CAN_PORT_INFO.Folder at 160");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, Number) == 0, "CAN_FILTER.Number at 0");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, ID) == 4, "CAN_FILTER.ID at 4");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, Mask) == 8, "CAN_FILTER.Mask at 8");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, RTR) == 12, "CAN_FILTER.RTR at 12");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, IDE) == 14, "CAN_FILTER.IDE at 14");
QBE2650_CAN_ASSERT(offsetof(CAN_FILTER, Activation) == 16, "CAN_FILTER.Activation at 16");
#undef QBE2650_CAN_ASSERT

#endif /* QBE2650_CAN_H */
