// The fuzz targets exercise the routing decision only. The reports read the live slot table and
// sessions of a running daemon, which a fuzzer has none of: an empty report stands in for them.
#include "control/status_report.hpp"

namespace kavrin {

httpReply statusReply() { return {200, {}, "{}"}; }
httpReply metricsReply() { return {200, {}, ""}; }

}  // namespace kavrin
