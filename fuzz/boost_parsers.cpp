// The compiled parts of Boost.JSON and Boost.URL for the fuzz targets.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
