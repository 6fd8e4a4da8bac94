// Boost.URL is compiled once here; anything linking taskwren_http may use
// its headers (URL parsing in clients and modules).
#include <boost/url/src.hpp>
