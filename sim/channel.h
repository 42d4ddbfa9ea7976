// The simulator's end of the byte channel: a pseudo-terminal master, a TCP
// listener on 127.0.0.1, or a TCP connection to a host that listens. Errors come back as text naming the call and
// errno, so the caller only decides what to do with them.
#pragma once

#include <string>

namespace pbxsim {

// A new pseudo-terminal pair, the master non-blocking, the slave set to raw
// 8-bit mode (no echo, no line editing, no CR/LF translation) and closed
// again, so that the master sees a hang-up until a client opens the slave.
bool OpenPty(int& master, std::string& slave_path, std::string& error);

// True while some process has the slave of this master open.
bool PtyClientPresent(int master);

// A non-blocking listener on 127.0.0.1:port (0: any free port); the port
// chosen is returned in bound_port.
bool OpenListener(int port, int& listener, int& bound_port, std::string& error);

// Accepts one waiting connection, non-blocking; -1 when none.
int AcceptClient(int listener);

// A connection to host:port made within timeout_ms, left non-blocking; -1
// with the reason in error.
int ConnectTo(const std::string& host, int port, int timeout_ms, std::string& error);

void SetNonBlocking(int fd);

// Writes text to path through a temporary file renamed into place.
bool WriteFileAtomically(const std::string& path, const std::string& text,
                         std::string& error);

std::string ErrnoText(const char* what);

}  // namespace pbxsim
