#pragma once
// Boost.Asio/Beast for our .cpp files (never include from a public header).
#include <utility>  // boost 1.74's asio uses std::exchange without including <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
