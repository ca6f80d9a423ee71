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
struct poolSwitch {
  unsigned slot = 0;
  poolTarget target;
};

struct routedRequest {
  httpReply reply;
  std::optional<poolSwitch> change;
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

// The first value of a form-encoded query parameter ("+" is a space). A pair that does not decode
// or holds a semicolon is dropped.
std::optional<std::string> queryParameter(std::string_view rawQuery, std::string_view name);

// Whether the first pair named `name` is one that queryParameter drops: a value that does not
// decode or holds a semicolon.
bool queryParameterMalformed(std::string_view rawQuery, std::string_view name);

// A dialable address: host:port or [IPv6]:port, port 1 to 65535, no spaces or control characters.
bool isValidPoolAddress(std::string_view address);

}  // namespace kavrin
