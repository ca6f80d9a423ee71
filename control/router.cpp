#include "control/router.hpp"

#include <charconv>
#include <climits>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "control/query.hpp"
#include "control/status_page.hpp"
#include "control/status_report.hpp"
#include "core/host_port.hpp"
#include "poolconfig/documents.hpp"
#include "poolconfig/pool_url.hpp"

namespace kavrin {

namespace urls = boost::urls;

namespace {

constexpr const char* plainText = "text/plain; charset=utf-8";

httpReply textError(unsigned status, std::string body, bool fromHandler) {
  httpReply reply{status, {}, std::move(body)};
  if (fromHandler) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Content-Type", plainText);
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

// Decimal with an optional sign, within the signed 32-bit range.
std::optional<long> parseSlotNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return value;
}

routedRequest handleSet(std::string_view method, std::string_view rawQuery, const requestHeaders& headers,
                        const accessPolicy& policy) {
  routedRequest routed;
  httpReply& reply = routed.reply;
  if (method == "OPTIONS") {
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    // The dashboard's fetch with a token asks first whether it may send one.
    if (preflightAllowed(headers, policy)) reply.headers.emplace_back("Access-Control-Allow-Headers", "Authorization");
    return routed;
  }
  if (std::optional<accessRefusal> refusal = checkSetAccess(headers, policy)) {
    routed.reply = textError(refusal->status, refusal->reason + "\n", true);
    if (refusal->status == 401) routed.reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    routed.refusal = std::move(refusal);
    return routed;
  }
  std::optional<std::string> url = queryParameter(rawQuery, "url");
  if (!url || url->empty()) return {textError(400, "missing url\n", true), std::nullopt};

  // A missing or empty slot means slot 0; anything else must name a slot, and a slot pair that
  // cannot be read is not a missing one.
  unsigned slot = 0;
  bool slotMalformed = false;
  std::optional<std::string> slotText = queryParameter(rawQuery, "slot", &slotMalformed);
  if (slotMalformed) return {textError(400, "invalid slot\n", true), std::nullopt};
  if (slotText && !slotText->empty()) {
    std::optional<long> number = parseSlotNumber(*slotText);
    if (!number || *number < 0 || *number >= static_cast<long>(slotCount))
      return {textError(400, "invalid slot\n", true), std::nullopt};
    slot = static_cast<unsigned>(*number);
  }

  poolTarget target = parseURL(*url);
  if (!withinPoolBounds(target)) return {textError(400, "invalid url\n", true), std::nullopt};
  // Our own slot as a target would make every session dial the relay itself.
  if (isOwnAddress(target.address)) return {textError(400, "url points to the relay itself\n", true), std::nullopt};
  if (!target.address.empty() && !isValidPoolAddress(target.address))
    return {textError(400, "invalid url\n", true), std::nullopt};
  // Any other spelling of one of our slots: localhost, short or numeric IPv4 forms, mapped IPv6.
  if (namesRelaySlot(target.address)) return {textError(400, "url points to the relay itself\n", true), std::nullopt};
  // One reading of an address only: the resolver and the certificate check would disagree on it.
  // A pin must be well formed, and only a TLS pool can be pinned.
  if (checkPin(target) != pinFault::none || (!target.address.empty() && isAmbiguousIPv4(splitHostPort(target.address)->host)))
    return {textError(400, "invalid url\n", true), std::nullopt};

  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Content-Type", plainText);
  reply.body = "ok";
  routed.change = requestedSwitch{slot, std::move(target)};
  return routed;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The page reads /status and writes every value as text; should markup ever slip into it anyway,
// the policy lets it load nothing and run nothing but the page's own script.
httpReply statusPageReply() {
  httpReply reply{200, {}, std::string(statusPageHtml())};
  reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Content-Security-Policy",
                             "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src *; "
                             "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

}  // namespace

std::string cleanRequestPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t position = 0;
  while (position <= path.size()) {
    size_t slash = path.find('/', position);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(position, slash - position);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    position = slash + 1;
  }
  std::string clean;
  for (std::string_view part : parts) clean.append("/").append(part);
  if (clean.empty()) return "/";
  if (path.ends_with('/')) clean.push_back('/');
  return clean;
}

routedRequest routeRequest(std::string_view method, std::string_view target, const reportSource& reports,
                           const requestHeaders& headers, const accessPolicy& policy) {
  std::string_view rawPath = target;
  std::string_view rawQuery;
  bool hasQuery = false;
  if (target.starts_with('/')) {
    size_t question = target.find('?');
    hasQuery = question != std::string_view::npos;
    if (hasQuery) {
      rawPath = target.substr(0, question);
      rawQuery = target.substr(question + 1);
    }
  } else {
    // The absolute form, http://host/set?..., as a proxy-aware client sends it.
    auto absolute = urls::parse_absolute_uri(urls::string_view(target.data(), target.size()));
    if (!absolute) return {textError(400, "400 Bad Request", false), std::nullopt};
    rawPath = std::string_view(absolute->encoded_path().data(), absolute->encoded_path().size());
    hasQuery = absolute->has_query();
    rawQuery = std::string_view(absolute->encoded_query().data(), absolute->encoded_query().size());
  }
  auto encodedPath = urls::make_pct_string_view(urls::string_view(rawPath.data(), rawPath.size()));
  if (!encodedPath) return {textError(400, "400 Bad Request", false), std::nullopt};
  std::string path = encodedPath->decode();
  if (path.empty()) path = "/";

  // A dashboard or script that joins its base address and "/set" into "//set" gets a redirect to
  // /set with its query, which HTTP clients follow.
  std::string clean = cleanRequestPath(path);
  if (clean != "/" && clean != "/set" && clean != "/status" && clean != "/metrics")
    return {textError(404, "404 page not found\n", false), std::nullopt};
  if (path != clean) {
    std::string location = clean;
    if (hasQuery && !rawQuery.empty()) location.append("?").append(rawQuery);
    httpReply reply{301, {{"Location", location}}, {}};
    if (method == "GET" || method == "HEAD") {
      reply.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      reply.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return {std::move(reply), std::nullopt};
  }
  if (clean == "/set") return handleSet(method, rawQuery, headers, policy);
  // The reports only read: HEAD is answered as GET, without the body.
  if (method != "GET" && method != "HEAD") {
    httpReply reply = textError(405, "405 method not allowed\n", true);
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return {std::move(reply), std::nullopt};
  }
  if (clean == "/") return {statusPageReply(), std::nullopt};
  // /metrics shows each slot's latest session in detail, /status every one.
  if (clean == "/status") {
    daemonReport report = reports(SIZE_MAX);
    static constexpr const char* tokenStates[] = {"none", "required", "refused"};
    report.setAccess.token = tokenStates[static_cast<int>(policy.token)];
    report.setAccess.listedOrigins = policy.listedOrigins;
    return {statusReply(report), std::nullopt};
  }
  return {metricsReply(reports(1)), std::nullopt};
}

}  // namespace kavrin
