// Debian's tinyproxy, a real forwarding HTTP proxy, on a free 127.0.0.1 port
// for the test's lifetime (started in the foreground, ended with SIGTERM by
// the destructor). Requests it forwards reach the origin with a "Via" header
// naming tinyproxy (see forwarded()).
//
//   Tinyproxy proxy;                       // fails the test when it cannot start
//   ... point a request at proxy.host_port() ...
//   EXPECT_TRUE(Tinyproxy::forwarded(server.requests_for("/x").at(0)));
//
// Thread: the test's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/http_server.h"
#include "support/paths.h"

namespace larkwell::testing {

class Tinyproxy {
public:
    Tinyproxy();
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // False when the program is missing or did not start listening (why() says why).
    bool running() const { return port_ != 0; }
    const std::string& why() const { return why_; }

    std::uint16_t port() const { return port_; }
    std::string host_port() const;  // "127.0.0.1:PORT"

    // Whether a request that reached an origin came through a tinyproxy.
    static bool forwarded(const Request& request);

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string why_;
};

}  // namespace larkwell::testing
