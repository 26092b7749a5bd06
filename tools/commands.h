// SPDX-License-Identifier: MIT
// The commands of qbe2650-can, each in a file of its own: argc and argv after the
// command's name; the value is the exit status.
#pragma once

namespace qbe::tool {

int runSend(int argc, char** argv);
int runDump(int argc, char** argv);
int runLink(int argc, char** argv);
int runGen(int argc, char** argv);
int runPlay(int argc, char** argv);
int runBridge(int argc, char** argv);
int runBusload(int argc, char** argv);
int runServe(int argc, char** argv);
int runFault(int argc, char** argv);

} // namespace qbe::tool
