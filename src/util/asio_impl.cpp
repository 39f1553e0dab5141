// The one translation unit that compiles Boost.Asio, its TLS layer and Boost.Beast
// (the library is built with the *_SEPARATE_COMPILATION switches).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
