#pragma once
// What the control endpoint answers to one request line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fixed_values.hpp"
#include "core/pool_target.hpp"
#include "control/set_access.hpp"
#include "core/slot_report.hpp"

namespace kavrin {

struct httpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A /set the handler accepted: the slot's new target, to store before the reply goes out.
struct requestedSwitch {
  unsigned slot = 0;
  poolTarget target;
};

struct routedRequest {
  httpReply reply;
  std::optional<requestedSwitch> change;
  std::optional<accessRefusal> refusal = std::nullopt;  // a /set refused for who sent it, to be logged
};

// Routes by cleaned path: /set with its checks, and the read-only /status and /metrics, whose
// replies are made on the spot from what reports describes. method and target are as the request
// line has them; headers and policy decide who may switch.
routedRequest routeRequest(std::string_view method, std::string_view target, const reportSource& reports,
                           const requestHeaders& headers = {}, const accessPolicy& policy = {});

// The path as a server cleans it: one leading slash, no "." or ".." or doubled slashes; a trailing
// slash is kept.
std::string cleanRequestPath(std::string_view path);


}  // namespace kavrin
