// SPDX-License-Identifier: MIT
// Every descriptor the library keeps sits at 3 or above: a program started with its
// standard input, output or error closed would otherwise get one of ours as 0, 1 or 2,
// and its own writes to standard output would land in a socket or a bus file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace qbe::can {

// `fd` itself when it is 3 or above (or -1); otherwise a close-on-exec duplicate at 3 or
// above, and `fd` is closed. -1 when no duplicate can be made (fd closed too).
inline int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

} // namespace qbe::can
