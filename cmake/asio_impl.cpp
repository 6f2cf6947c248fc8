// The one translation unit that holds the compiled Boost.Asio and Boost.Beast code.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
