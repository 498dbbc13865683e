#pragma once
// Free TCP ports on loopback for test servers.

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listened on at the time of the call,
// chosen at random below the range the kernel gives client connections, so
// that neither those nor parallel tests are likely to take it first; a server
// started right afterwards should still check its bind.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1 at that port.
bool LoopbackPortAccepts(int port);

// A socket listening on 127.0.0.1 at that port, or -1 (nothing left open).
// Made of system calls alone, so that a child forked from a test that runs
// threads may call it.
int ListenOnLoopback(int port);

// A socket of this process listening on 127.0.0.1 at a port the kernel
// picks (or on every address at the given port), for as long as the object
// lives: a stand-in server's port, or one taken away from a server.
class HeldPort {
public:
    HeldPort();
    explicit HeldPort(int port);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int Port() const { return port_; }
    // Whether a connection came in that nobody took yet: the kernel queues
    // it on this socket, which nobody accepts.
    bool ConnectionWaiting() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
