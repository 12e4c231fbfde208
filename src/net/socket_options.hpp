#pragma once
// Socket settings that differ between systems (net's own .cpp files only).
#include "net/asio.hpp"

namespace brisvane::net {

// Before bind: a restarted program may listen on its port again at once, and no other
// program may listen on the same address and port meanwhile; on POSIX systems the listener
// is close-on-exec.
void setListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace brisvane::net
