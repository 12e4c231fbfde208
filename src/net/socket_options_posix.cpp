#include "net/socket_options.hpp"

#include <fcntl.h>

namespace brisvane::net {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // A program the worker starts must not keep the listener (a browser started from the
  // worker would hold its port after the worker ends). Children are also started with
  // only their standard descriptors; this covers any other way of starting one.
  const int fd = acceptor.native_handle();
  if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // Connections of an earlier run in TIME_WAIT do not keep the port; on these systems the
  // option never lets a second listener share it.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace brisvane::net
