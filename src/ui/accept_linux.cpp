// Linux accepts close-on-exec in one call, so a child started by another
// thread at that moment cannot inherit the connection.
#include <sys/socket.h>

#include "ui/listener.h"

namespace velmor::ui {

int accept_connection(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace velmor::ui
