// The one translation unit that compiles Boost.Beast's non-template parts
// (the library is built with BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
