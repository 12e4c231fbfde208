#include "net/socket_options.hpp"

namespace brisvane::net {

void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // Windows' SO_REUSEADDR would let another program take over the port; the exclusive
  // option (what Windows advises for servers) forbids any second listener on it.
  using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive(true), ec);
}

}  // namespace brisvane::net
