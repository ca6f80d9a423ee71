#include "control/status_report.hpp"

#include <charconv>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/fixed_values.hpp"
#include "core/slot_table.hpp"
#include "relay/slot_stats.hpp"

#ifndef KAVRIN_VERSION
#define KAVRIN_VERSION "unknown"
#endif

namespace kavrin {

namespace json = boost::json;

namespace {

struct tlsView {
  std::string version;
  std::string cipher;
  bool resumed = false;
  std::string peerSubject;
  std::optional<std::int64_t> expires;
};

struct sessionView {
  std::string miner;
  std::int64_t since = 0;
  std::uint64_t bytesToPool = 0;
  std::uint64_t bytesToMiner = 0;
  std::optional<tcp_info> path;  // the kernel's view of the upstream connection
  std::optional<tlsView> tls;
};

struct slotView {
  unsigned slot = 0;
  std::string listen;
  poolTarget target;
  const slotStats* stats = nullptr;
  std::uint64_t bytesToPool = 0;
  std::uint64_t bytesToMiner = 0;
  std::vector<sessionView> sessions;  // the latest first
};

std::optional<std::int64_t> epochSeconds(wallClock::time_point when) {
  if (when == wallClock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

tlsView describeTls(SSL* ssl) {
  tlsView view;
  view.version = SSL_get_version(ssl);
  view.cipher = SSL_get_cipher_name(ssl);
  view.resumed = SSL_session_reused(ssl) == 1;
  if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
    if (BIO* text = BIO_new(BIO_s_mem())) {
      X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      long size = BIO_get_mem_data(text, &data);
      if (size > 0) view.peerSubject.assign(data, static_cast<size_t>(size));
      BIO_free(text);
    }
    // The distance from 1970 to the expiry, added up in 64 bits: the ARM build's 32-bit time_t
    // cannot hold a date past January 2038, and pools' own certificates often run that long.
    if (ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0)) {
      int days = 0;
      int seconds = 0;
      if (ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notAfter(certificate)) == 1)
        view.expires = std::int64_t{days} * 86400 + seconds;
      ASN1_TIME_free(epoch);
    }
  }
  return view;
}

sessionView describeSession(const openSession& session) {
  sessionView view;
  view.miner = session.miner.address().to_string() + ":" + std::to_string(session.miner.port());
  view.since = epochSeconds(session.since).value_or(0);
  view.bytesToPool = session.bytesToPool;
  view.bytesToMiner = session.bytesToMiner;
  tcp_info info{};
  socklen_t size = sizeof info;
  // A short answer (an emulator that passes only an int through) leaves the round trip unknown.
  bool answered = ::getsockopt(session.upstreamFd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
  if (answered && size >= offsetof(tcp_info, tcpi_rttvar) + sizeof info.tcpi_rttvar) view.path = info;
  if (session.tls) view.tls = describeTls(session.tls);
  return view;
}

// Every slot's figures; of its open sessions only the latest `described` are looked into.
std::vector<slotView> collectSlots(size_t described) {
  std::vector<slotView> slots(slotCount);
  for (unsigned slot = 0; slot < slotCount; ++slot) {
    slotView& view = slots[slot];
    const slotStats& stats = slotStatsTable[slot];
    view.slot = slot;
    view.listen = std::string(slotListenHost) + ":" + std::to_string(slotBasePort + slot);
    view.target = getTarget(slot);
    view.stats = &stats;
    view.bytesToPool = stats.endedBytesToPool;
    view.bytesToMiner = stats.endedBytesToMiner;
    for (const openSession* session = stats.newest; session; session = session->older) {
      if (view.sessions.size() < described) view.sessions.push_back(describeSession(*session));
      view.bytesToPool += session->bytesToPool;
      view.bytesToMiner += session->bytesToMiner;
    }
  }
  return slots;
}

json::value orNull(std::optional<std::int64_t> value) { return value ? json::value(*value) : json::value(nullptr); }

json::object sessionJson(const sessionView& session) {
  json::object out;
  out["miner"] = session.miner;
  out["since"] = session.since;
  out["bytes_to_pool"] = session.bytesToPool;
  out["bytes_to_miner"] = session.bytesToMiner;
  out["rtt_us"] = session.path ? json::value(session.path->tcpi_rtt) : json::value(nullptr);
  out["rttvar_us"] = session.path ? json::value(session.path->tcpi_rttvar) : json::value(nullptr);
  if (session.tls) {
    out["tls"] = {{"version", session.tls->version},
                  {"cipher", session.tls->cipher},
                  {"resumed", session.tls->resumed},
                  {"peer_subject", session.tls->peerSubject},
                  {"expires", orNull(session.tls->expires)}};
  } else {
    out["tls"] = nullptr;
  }
  return out;
}

json::object slotJson(const slotView& view) {
  const slotStats& stats = *view.stats;
  json::object out;
  out["slot"] = view.slot;
  out["listen"] = view.listen;
  if (view.target.address.empty()) {
    out["target"] = nullptr;
  } else {
    out["target"] = {{"address", view.target.address},
                     {"tls", view.target.useTLS},
                     {"pin", view.target.pin.empty() ? json::value(nullptr) : json::value(view.target.pin)}};
  }
  out["sessions_open"] = stats.sessionsOpen;
  out["sessions_started"] = stats.sessionsStarted;
  out["sessions_failed"] = stats.sessionsFailed;
  json::object failures;
  for (size_t cause = 0; cause < dialFailureKinds; ++cause) failures[dialFailureNames[cause]] = stats.dialFailures[cause];
  out["dial_failures"] = std::move(failures);
  if (stats.lastError.empty()) {
    out["last_error"] = nullptr;
  } else {
    out["last_error"] = {{"text", stats.lastError}, {"time", orNull(epochSeconds(stats.lastErrorTime))}};
  }
  out["last_connect"] = orNull(epochSeconds(stats.lastConnectTime));
  out["bytes_to_pool"] = view.bytesToPool;
  out["bytes_to_miner"] = view.bytesToMiner;
  json::array sessions;
  for (const sessionView& session : view.sessions) sessions.push_back(sessionJson(session));
  out["sessions"] = std::move(sessions);
  return out;
}

// The exposition format's label escapes: backslash, double quote and line feed.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

template <class Number>
std::string numberText(Number value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end);
}

class metricsWriter {
 public:
  void family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // labels is the inside of the braces, already escaped.
  template <class Number>
  void sample(const std::string& labels, Number value) {
    sampleText(labels, numberText(value));
  }
  void sampleText(const std::string& labels, const std::string& value) {
    text_.append(name_);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  const char* name_ = "";
};

std::string slotLabel(unsigned slot) { return "slot=\"" + std::to_string(slot) + "\""; }

httpReply reportReply(std::string contentType, std::string body) {
  httpReply reply{200, {}, std::move(body)};
  reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.headers.emplace_back("Content-Type", std::move(contentType));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

}  // namespace

// The text std::to_chars gives for microseconds / 1e6, made without floating point: to_chars of a
// double costs a static ARM binary 126 KB of tables. A quotient of at most ten digits by 10^6 is
// already the shortest decimal that reads back as the same double, so the digits are those of
// microseconds; to_chars writes them as %f or %e, whichever is shorter (%f on a tie).
std::string secondsText(std::uint32_t microseconds) {
  if (microseconds == 0) return "0";
  std::string digits = std::to_string(microseconds);
  int exponent = -6;  // the value is digits * 10^exponent
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  const int count = static_cast<int>(digits.size());
  std::string fixed;
  if (exponent >= 0) {
    fixed = digits + std::string(static_cast<size_t>(exponent), '0');
  } else if (count > -exponent) {
    fixed = digits.substr(0, count + exponent) + "." + digits.substr(count + exponent);
  } else {
    fixed = "0." + std::string(static_cast<size_t>(-exponent - count), '0') + digits;
  }
  const int power = count - 1 + exponent;
  std::string scientific = digits.substr(0, 1);
  if (count > 1) scientific += "." + digits.substr(1);
  scientific += power < 0 ? "e-" : "e+";
  scientific += (std::abs(power) < 10 ? "0" : "") + std::to_string(std::abs(power));
  return scientific.size() < fixed.size() ? scientific : fixed;
}

httpReply statusReply() {
  json::object document;
  document["version"] = KAVRIN_VERSION;
  document["openssl"] = OpenSSL_version(OPENSSL_VERSION);
  document["start_time"] = startTimeSeconds();
  document["uptime_seconds"] = uptime().count();
  json::array slots;
  for (const slotView& view : collectSlots(SIZE_MAX)) slots.push_back(slotJson(view));
  document["slots"] = std::move(slots);
  return reportReply("application/json", json::serialize(document));
}

httpReply metricsReply() {
  std::vector<slotView> slots = collectSlots(1);
  metricsWriter out;
  out.family("kavrin_build_info", "gauge", "The daemon's version, as a label.");
  out.sample("version=\"" + labelValue(KAVRIN_VERSION) + "\"", 1);
  out.family("kavrin_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.");
  out.sample("", startTimeSeconds());
  out.family("kavrin_uptime_seconds", "gauge", "How long the daemon has been running.");
  out.sample("", uptime().count());

  out.family("kavrin_slot_info", "gauge", "A slot's listen address, its target and certificate pin (empty: none), as labels.");
  for (const slotView& view : slots) {
    out.sample(slotLabel(view.slot) + ",listen=\"" + view.listen + "\",target=\"" + labelValue(view.target.address) +
                   "\",tls=\"" + (view.target.useTLS ? "true" : "false") + "\",pin=\"" + labelValue(view.target.pin) + "\"",
               1);
  }
  out.family("kavrin_sessions_open", "gauge", "Sessions relaying now.");
  for (const slotView& view : slots) out.sample(slotLabel(view.slot), view.stats->sessionsOpen);
  out.family("kavrin_sessions_started_total", "counter", "Miner connections accepted.");
  for (const slotView& view : slots) out.sample(slotLabel(view.slot), view.stats->sessionsStarted);
  out.family("kavrin_sessions_failed_total", "counter", "Sessions that never relayed: no target, or the dial failed.");
  for (const slotView& view : slots) out.sample(slotLabel(view.slot), view.stats->sessionsFailed);
  out.family("kavrin_dial_failures_total", "counter", "Failed dials of the pool, by cause.");
  for (const slotView& view : slots) {
    for (size_t cause = 0; cause < dialFailureKinds; ++cause)
      out.sample(slotLabel(view.slot) + ",cause=\"" + dialFailureNames[cause] + "\"", view.stats->dialFailures[cause]);
  }
  out.family("kavrin_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  for (const slotView& view : slots) {
    out.sample(slotLabel(view.slot) + ",direction=\"to_pool\"", view.bytesToPool);
    out.sample(slotLabel(view.slot) + ",direction=\"to_miner\"", view.bytesToMiner);
  }
  out.family("kavrin_last_error_timestamp_seconds", "gauge", "When the slot's last session failed, with its error as a label.");
  for (const slotView& view : slots) {
    if (auto when = epochSeconds(view.stats->lastErrorTime))
      out.sample(slotLabel(view.slot) + ",error=\"" + labelValue(view.stats->lastError) + "\"", *when);
  }
  out.family("kavrin_last_connect_timestamp_seconds", "gauge", "When the slot last connected to its pool.");
  for (const slotView& view : slots) {
    if (auto when = epochSeconds(view.stats->lastConnectTime)) out.sample(slotLabel(view.slot), *when);
  }

  // The per-session series describe each slot's latest session: a miner normally holds one.
  out.family("kavrin_session_start_timestamp_seconds", "gauge", "When the slot's latest open session connected.");
  for (const slotView& view : slots) {
    if (!view.sessions.empty()) out.sample(slotLabel(view.slot), view.sessions.front().since);
  }
  out.family("kavrin_upstream_rtt_seconds", "gauge", "The kernel's smoothed round-trip time to the pool.");
  for (const slotView& view : slots) {
    if (!view.sessions.empty() && view.sessions.front().path)
      out.sampleText(slotLabel(view.slot), secondsText(view.sessions.front().path->tcpi_rtt));
  }
  out.family("kavrin_upstream_rtt_variation_seconds", "gauge", "The kernel's round-trip time variation to the pool.");
  for (const slotView& view : slots) {
    if (!view.sessions.empty() && view.sessions.front().path)
      out.sampleText(slotLabel(view.slot), secondsText(view.sessions.front().path->tcpi_rttvar));
  }
  out.family("kavrin_tls_info", "gauge", "The TLS version, cipher and pool certificate subject, as labels.");
  for (const slotView& view : slots) {
    if (view.sessions.empty() || !view.sessions.front().tls) continue;
    const tlsView& tls = *view.sessions.front().tls;
    out.sample(slotLabel(view.slot) + ",version=\"" + labelValue(tls.version) + "\",cipher=\"" + labelValue(tls.cipher) +
                   "\",subject=\"" + labelValue(tls.peerSubject) + "\"",
               1);
  }
  out.family("kavrin_tls_resumed", "gauge", "1 when the TLS session was resumed, else 0.");
  for (const slotView& view : slots) {
    if (!view.sessions.empty() && view.sessions.front().tls)
      out.sample(slotLabel(view.slot), view.sessions.front().tls->resumed ? 1 : 0);
  }
  out.family("kavrin_tls_certificate_expiry_timestamp_seconds", "gauge", "When the pool's certificate expires.");
  for (const slotView& view : slots) {
    if (!view.sessions.empty() && view.sessions.front().tls && view.sessions.front().tls->expires)
      out.sample(slotLabel(view.slot), *view.sessions.front().tls->expires);
  }
  return reportReply("text/plain; version=0.0.4; charset=utf-8", out.take());
}

}  // namespace kavrin
