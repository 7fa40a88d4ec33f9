// The one compiled copy of Boost.Asio for the whole program. Every module
// that uses Asio links qm-runtime, whose public compile definitions carry
// BOOST_ASIO_SEPARATE_COMPILATION, so Asio's non-template code is built here
// once instead of inline in every translation unit.
#include <boost/asio/impl/src.hpp>
