#include "net/socket_options.hpp"

namespace brisvane::net {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Connections of an earlier run in TIME_WAIT do not keep the port; on these systems the
  // option never lets a second listener share it.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace brisvane::net
