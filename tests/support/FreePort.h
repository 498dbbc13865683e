#pragma once
// Free TCP ports on loopback for test servers.

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listened on at the time of the call.
// The kernel picks it, so parallel tests do not collide; a server started right
// afterwards should still check its bind, since another process may take it.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1 at that port.
bool LoopbackPortAccepts(int port);

}  // namespace testsupport
