// macOS has no accept4: the flag is set right after. A child forked in
// between would hold a copy, which is why connections are shut down (not
// only closed) when their answer is written.
#include <fcntl.h>
#include <sys/socket.h>

#include "ui/listener.h"

namespace velmor::ui {

int accept_connection(int listen_fd) {
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
  return fd;
}

}  // namespace velmor::ui
