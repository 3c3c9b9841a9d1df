/*
 * Creates the server's listening socket, bound to the loopback address only, and reports the port
 * actually bound. A port of 0 lets the system choose, and getsockname reads that choice back.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ui/listener.h"

namespace velmor::ui {

Result<Listener> listen_loopback(std::uint16_t port) {
  auto failed = [port](int err) {
    return fail(Error::computer("velmor ui could not bind 127.0.0.1:" + std::to_string(port) + ": " +
                                std::strerror(err)));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return failed(errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A restart may bind while the last run's connections linger in
  // TIME_WAIT; a port another program listens on still fails.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved first because close could overwrite it.
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return Listener{fd, ntohs(addr.sin_port)};
}

}  // namespace velmor::ui
