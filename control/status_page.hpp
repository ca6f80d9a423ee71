#pragma once
// The status page, built in from packaging/status.html: GET / on the control port serves it.
#include <string_view>

namespace kavrin {

std::string_view statusPageHtml();

}  // namespace kavrin
