#pragma once
// Boost.Asio/Beast for our .cpp files (never include from a public header). TLS (OpenSSL)
// is included where it is used, on the systems that use it.
#include <utility>  // boost 1.74's asio uses std::exchange without including <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
