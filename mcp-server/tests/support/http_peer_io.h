// The socket work both scripted HTTP peers (RawPeer, ChurnPeer) share:
// listening on a free loopback port, finding a request's body length in its
// head, and sending bytes whole. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick::testing {

// A listening socket on 127.0.0.1 at a port the kernel chose, written to
// `*port`. Throws std::runtime_error naming `owner` when that fails.
int ListenOnLoopback(int backlog, int* port, std::string_view owner);

// The Content-Length a request head declares (the head up to and including
// the CRLF of its last line); 0 when it declares none.
std::size_t ContentLength(std::string_view head);

// Sends all of `bytes`, stopping early only when the connection fails.
void SendAll(int fd, std::string_view bytes);

}  // namespace tarnwick::testing
