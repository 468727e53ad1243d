// Boost.URL's compiled part, built once for the whole program (the relay is its one user).
#include <boost/url/src.hpp>
