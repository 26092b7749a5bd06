// SPDX-License-Identifier: MIT
// A bus behind a socketcand server, reached over TCP in the protocol's raw mode: the
// binding socketcand://HOST[:PORT]/BUS.
#pragma once

#include "backend.h"

#include <memory>
#include <string>

namespace qbe::can {

constexpr const char* kSocketcandPrefix = "socketcand://";
constexpr int kSocketcandDefaultPort = 29536;

// Whether `address` (what follows socketcand://) reads HOST[:PORT]/BUS: a host name or
// address (an IPv6 address in brackets), a port 1 to 65535, a bus name of 1 to 16
// printable characters without blanks, '<', '>' or '/'; 71 characters at most in all.
// False with `error` set to the reason.
bool checkSocketcandAddress(const std::string& address, std::string& error);

// Connects to the server, opens the bus and enters raw mode; nullptr with `error` set to
// one line (the server's own reason when it refused the bus).
std::unique_ptr<Backend> openSocketcand(const std::string& address, std::string& error);

} // namespace qbe::can
