/*
 * Turns one daemonReport into two HTTP replies: a JSON document from statusReply and the
 * Prometheus text format from metricsReply. The JSON side nests its builders, slot over session
 * and certificate, and lets the serializer do the escaping. The text side walks a fixed table of
 * families, each with a function that draws its samples from the report, and escapes label values
 * by hand. Both sides take the report by const reference and share epochSeconds, so a time never
 * set comes out as null or a missing sample in most places, not as a date in 1970. Both end in
 * reportReply, which adds the same headers.
 */
#include "control/status_report.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/utc_time.hpp"

#ifndef KAVRIN_VERSION
// Used when the build defines no version; both the status document and the build_info label then
// show "unknown".
#define KAVRIN_VERSION "unknown"
#endif

namespace kavrin {

namespace json = boost::json;

namespace {

// A default-constructed time point means the event has not happened, so it gives nullopt.
// Fractions are cut off, not rounded: 12.9 s after the epoch gives 12.
std::optional<std::int64_t> epochSeconds(wallClock::time_point when) {
  if (when == wallClock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// Tests whether a value is present, not whether it is nonzero, so a measured 0 stays 0 and only an
// absent figure becomes null.
template <class Number>
json::value orNull(std::optional<Number> value) {
  return value ? json::value(*value) : json::value(nullptr);
}

// One open session. Unlike the other times, an unset since is written as 0, so that field is a
// number in every case, while the round-trip figures may be null.
json::object sessionJson(const sessionReport& session) {
  json::object out;
  out["miner"] = session.miner;
  out["since"] = epochSeconds(session.since).value_or(0);
  out["bytes_to_pool"] = session.bytesToPool;
  out["bytes_to_miner"] = session.bytesToMiner;
  out["rtt_us"] = orNull(session.rttMicros);
  out["rttvar_us"] = orNull(session.rttVariationMicros);
  if (session.tls) {
    // Boost.JSON reads a braced list of string-and-value pairs as an object, so each entry here
    // must stay a pair. A session without TLS gets null for the whole member, not an object of
    // empty fields.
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

// The trust value serves as an index into certificateTrustNames, so the enumerators and that array
// must keep the same order and length. The three dates are RFC 3339 text here, whereas /metrics
// gives the certificate's two expiry times as plain numbers.
json::value certificateJson(const std::optional<certificateReport>& certificate) {
  if (!certificate) return nullptr;
  return {{"subject", certificate->subject},
          {"issuer", certificate->issuer},
          {"not_before", rfc3339Utc(certificate->notBefore)},
          {"not_after", rfc3339Utc(certificate->notAfter)},
          {"chain_not_after", rfc3339Utc(certificate->chainNotAfter)},
          {"fingerprint", certificate->fingerprint},
          {"trusted_by", certificateTrustNames[static_cast<size_t>(certificate->trust)]}};
}

json::object slotJson(const slotReport& view) {
  const slotCounters& stats = view.counters;
  json::object out;
  out["slot"] = view.slot;
  out["listen"] = view.listen;
  // An empty address means the slot has no target. The pin and the last certificate sit inside the
  // target object, so they disappear with it even when the counters still hold a certificate.
  if (view.target.address.empty()) {
    out["target"] = nullptr;
  } else {
    // An empty pin is written as null here, while kavrin_slot_info shows the same state as an
    // empty label.
    out["target"] = {{"address", view.target.address},
                     {"tls", view.target.useTLS},
                     {"pin", view.target.pin.empty() ? json::value(nullptr) : json::value(view.target.pin)},
                     {"certificate", certificateJson(stats.lastCertificate)}};
  }
  out["sessions_open"] = view.sessionsOpen;
  out["sessions_started"] = stats.sessionsStarted;
  out["sessions_failed"] = stats.sessionsFailed;
  json::object failures;
  // Every cause gets a member, zero counts included, so a reader can rely on the keys being there.
  // The array of names and the array of counts are walked by one index and must agree in order.
  for (size_t cause = 0; cause < dialFailureKinds; ++cause) failures[dialFailureNames[cause]] = stats.dialFailures[cause];
  out["dial_failures"] = std::move(failures);
  // The text decides whether there is an error to show; its time is converted separately and can
  // be null by itself. For connected_since, an error at 100.2 s and a connect at 100.7 s both
  // print as 100, yet the flag is true.
  if (stats.lastError.empty()) {
    out["last_error"] = nullptr;
  } else {
    // Told here at full resolution: the seconds of the two times may well be the same.
    out["last_error"] = {{"text", stats.lastError},
                         {"time", orNull(epochSeconds(stats.lastErrorTime))},
                         {"connected_since", stats.lastConnectTime > stats.lastErrorTime}};
  }
  out["last_connect"] = orNull(epochSeconds(stats.lastConnectTime));
  out["bytes_to_pool"] = view.bytesToPool;
  out["bytes_to_miner"] = view.bytesToMiner;
  json::array sessions;
  for (const sessionReport& session : view.sessions) sessions.push_back(sessionJson(session));
  out["sessions"] = std::move(sessions);
  return out;
}

// The exposition format's label escapes: backslash, double quote and line feed.
std::string labelValue(std::string_view text) {
  // One pass over the input, so the backslashes added here are not escaped again: a"b becomes
  // a\"b. Other bytes are copied as they are, which keeps UTF-8 sequences whole.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

// Begins the label set of each per-slot sample. It has no trailing comma, so callers that add
// labels start theirs with one.
std::string slotLabel(unsigned slot) { return "slot=\"" + std::to_string(slot) + "\""; }

// One sample of a family: its labels (the inside of the braces, already escaped) and its value as
// the exposition format writes it.
struct sample {
  std::string labels;
  std::string value;
};
using samples = std::vector<sample>;

template <class Number>
sample numberSample(std::string labels, Number value) {
  // 32 characters leave room for any 64-bit integer, which takes at most 20 with its sign.
  // Round-trip times bypass this function and go through secondsText, so no floating-point
  // to_chars is needed.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return {std::move(labels), std::string(text, end)};
}

// Each slot's latest session, where it has one that relays.
const sessionReport* latestSession(const slotReport& slot) {
  // Relies on the report listing the newest session first. The pointer leads into the report and
  // is valid only as long as that list is unchanged.
  return slot.sessions.empty() ? nullptr : &slot.sessions.front();
}

// The same family for every slot: `value` gives a slot's sample, or nothing for a slot without one.
template <class Value>
samples perSlot(const daemonReport& report, Value value) {
  samples out;
  for (const slotReport& slot : report.slots) {
    // The callback returns an optional and only its presence is tested, so a count of 0 is still
    // exported and only nullopt leaves the slot out.
    if (auto number = value(slot)) out.push_back(numberSample(slotLabel(slot.slot), *number));
  }
  return out;
}

// A round-trip figure of each slot's latest session (microseconds), written in seconds.
samples roundTripSamples(const daemonReport& report, std::optional<std::uint32_t> sessionReport::*micros) {
  // The member pointer picks which of the two figures to read, so both families share this loop. A
  // figure of 1500 microseconds is written as 0.0015; a slot with no session, or no measurement
  // yet, gets no sample.
  samples out;
  for (const slotReport& slot : report.slots) {
    const sessionReport* session = latestSession(slot);
    if (session && session->*micros) out.push_back({slotLabel(slot.slot), secondsText(*(session->*micros))});
  }
  return out;
}

// One row of the table below. The values member is a plain function pointer, so the lambdas there
// cannot capture and must take everything from the report. The help text is written out unescaped
// and must therefore stay on one line.
struct metricFamily {
  const char* name;
  const char* type;
  const char* help;
  samples (*values)(const daemonReport&);
};

// Every family /metrics shows, in order. The per-session series describe each slot's latest
// session: a miner normally holds one.
const metricFamily metricFamilies[] = {
    {"kavrin_build_info", "gauge", "The daemon's version, as a label.",
     [](const daemonReport&) { return samples{numberSample("version=\"" + labelValue(KAVRIN_VERSION) + "\"", 1)}; }},
    {"kavrin_start_time_seconds", "gauge", "When the daemon started, in seconds since the epoch.",
     [](const daemonReport& report) { return samples{numberSample("", report.startTime)}; }},
    {"kavrin_uptime_seconds", "gauge", "How long the daemon has been running.",
     [](const daemonReport& report) { return samples{numberSample("", report.uptimeSeconds)}; }},
    {"kavrin_log_lines_dropped_total", "counter",
     "Log lines dropped whole because standard error was not being read fast enough.",
     [](const daemonReport& report) { return samples{numberSample("", report.logLinesDropped)}; }},
    {"kavrin_slot_info", "gauge", "A slot's listen address, its target and certificate pin (empty: none), as labels.",
     [](const daemonReport& report) {
       // The value is a constant 1 and the labels carry the information, so a changed target or
       // pin appears as a new series. A slot without a target is still listed, with an empty
       // target label.
       samples out;
       for (const slotReport& slot : report.slots) {
         out.push_back(numberSample(slotLabel(slot.slot) + ",listen=\"" + slot.listen + "\",target=\"" +
                                        labelValue(slot.target.address) + "\",tls=\"" +
                                        (slot.target.useTLS ? "true" : "false") + "\",pin=\"" +
                                        labelValue(slot.target.pin) + "\"",
                                    1));
       }
       return out;
     }},
    {"kavrin_sessions_open", "gauge", "Sessions relaying now.",
     [](const daemonReport& report) {
       // Wrapping the count in an optional that is always filled gives every slot a sample, idle
       // ones too.
       return perSlot(report, [](const slotReport& slot) { return std::optional(slot.sessionsOpen); });
     }},
    {"kavrin_sessions_started_total", "counter", "Miner connections accepted.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) { return std::optional(slot.counters.sessionsStarted); });
     }},
    {"kavrin_sessions_failed_total", "counter", "Sessions that never relayed: no target, or the dial failed.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) { return std::optional(slot.counters.sessionsFailed); });
     }},
    {"kavrin_dial_failures_total", "counter", "Failed dials of the pool, by cause.",
     [](const daemonReport& report) {
       // perSlot gives one sample a slot, so families with a further label, such as the cause
       // here, run their own loop. Zero counts are written too, so each series exists before its
       // first failure.
       samples out;
       for (const slotReport& slot : report.slots) {
         for (size_t cause = 0; cause < dialFailureKinds; ++cause)
           out.push_back(numberSample(slotLabel(slot.slot) + ",cause=\"" + dialFailureNames[cause] + "\"",
                                      slot.counters.dialFailures[cause]));
       }
       return out;
     }},
    {"kavrin_relayed_bytes_total", "counter", "Bytes relayed, by direction.",
     [](const daemonReport& report) {
       samples out;
       for (const slotReport& slot : report.slots) {
         out.push_back(numberSample(slotLabel(slot.slot) + ",direction=\"to_pool\"", slot.bytesToPool));
         out.push_back(numberSample(slotLabel(slot.slot) + ",direction=\"to_miner\"", slot.bytesToMiner));
       }
       return out;
     }},
    {"kavrin_last_error_timestamp_seconds", "gauge", "When the slot's last session failed, with its error as a label.",
     [](const daemonReport& report) {
       samples out;
       for (const slotReport& slot : report.slots) {
         // A slot that has had no error gets no sample. The error text is a label, so a different
         // error starts a different series.
         if (auto when = epochSeconds(slot.counters.lastErrorTime))
           out.push_back(numberSample(slotLabel(slot.slot) + ",error=\"" + labelValue(slot.counters.lastError) + "\"", *when));
       }
       return out;
     }},
    {"kavrin_last_connect_timestamp_seconds", "gauge", "When the slot last connected to its pool.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) { return epochSeconds(slot.counters.lastConnectTime); });
     }},
    {"kavrin_session_start_timestamp_seconds", "gauge", "When the slot's latest open session connected.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) {
         const sessionReport* session = latestSession(slot);
         // No session gives no sample, but a session whose start is unset gives 0, the same choice
         // as since in the status document.
         return session ? epochSeconds(session->since).value_or(0) : std::optional<std::int64_t>();
       });
     }},
    {"kavrin_upstream_rtt_seconds", "gauge", "The kernel's smoothed round-trip time to the pool.",
     [](const daemonReport& report) { return roundTripSamples(report, &sessionReport::rttMicros); }},
    {"kavrin_upstream_rtt_variation_seconds", "gauge", "The kernel's round-trip time variation to the pool.",
     [](const daemonReport& report) { return roundTripSamples(report, &sessionReport::rttVariationMicros); }},
    {"kavrin_tls_info", "gauge", "The TLS version, cipher and pool certificate subject, as labels.",
     [](const daemonReport& report) {
       samples out;
       for (const slotReport& slot : report.slots) {
         const sessionReport* session = latestSession(slot);
         // Plain sessions and slots without a session are passed over, so a sample here also tells
         // that the latest session uses TLS.
         if (!session || !session->tls) continue;
         const tlsReport& tls = *session->tls;
         out.push_back(numberSample(slotLabel(slot.slot) + ",version=\"" + labelValue(tls.version) + "\",cipher=\"" +
                                        labelValue(tls.cipher) + "\",subject=\"" + labelValue(tls.peerSubject) + "\"",
                                    1));
       }
       return out;
     }},
    {"kavrin_tls_resumed", "gauge", "1 when the TLS session was resumed, else 0.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) {
         const sessionReport* session = latestSession(slot);
         // Three outcomes: 1 for resumed, 0 for a full handshake, and no sample when there is no
         // TLS session to speak of.
         return session && session->tls ? std::optional(session->tls->resumed ? 1 : 0) : std::nullopt;
       });
     }},
    {"kavrin_tls_certificate_expiry_timestamp_seconds", "gauge", "When the pool's certificate expires.",
     [](const daemonReport& report) {
       return perSlot(report, [](const slotReport& slot) {
         const sessionReport* session = latestSession(slot);
         // The expiry is itself optional and is passed on as it is, so a TLS session without a
         // known expiry also yields no sample.
         return session && session->tls ? session->tls->expires : std::nullopt;
       });
     }},
    {"kavrin_pool_certificate_not_after_seconds", "gauge",
     "When the certificate the slot's pool was last verified with expires (notAfter, seconds since the epoch): "
     "the leaf's, and the earliest of its verified chain.",
     [](const daemonReport& report) {
       samples out;
       for (const slotReport& slot : report.slots) {
         // Taken from the slot's counters and not from its latest session, so the expiry can still
         // be reported when no session is open.
         const std::optional<certificateReport>& certificate = slot.counters.lastCertificate;
         if (!certificate) continue;
         out.push_back(numberSample(slotLabel(slot.slot) + ",certificate=\"leaf\"", certificate->notAfter));
         out.push_back(numberSample(slotLabel(slot.slot) + ",certificate=\"chain\"", certificate->chainNotAfter));
       }
       return out;
     }},
};

// Shared ending of both replies. The wildcard origin lets a page of any site read them, which
// suits only read-only data; no-store keeps caches from serving old figures, and nosniff holds
// browsers to the declared type.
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
  // Zero has to leave here: stripping its only digit below would empty the string, and back() on
  // an empty string is undefined.
  if (microseconds == 0) return "0";
  std::string digits = std::to_string(microseconds);
  int exponent = -6;  // the value is digits * 10^exponent
  // Moves trailing zeros into the exponent without changing the value: 1500000 becomes digits 15
  // with exponent -1, which is 1.5 seconds.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  const int count = static_cast<int>(digits.size());
  std::string fixed;
  // Three cases by where the decimal point falls. 20000000 is 2 with exponent 1 and gives 20;
  // 1500000 is 15 with exponent -1 and gives 1.5; 12345 has fewer digits than its six decimal
  // places, so one zero is filled in to give 0.012345.
  if (exponent >= 0) {
    fixed = digits + std::string(static_cast<size_t>(exponent), '0');
  } else if (count > -exponent) {
    fixed = digits.substr(0, count + exponent) + "." + digits.substr(count + exponent);
  } else {
    fixed = "0." + std::string(static_cast<size_t>(-exponent - count), '0') + digits;
  }
  // The exponent once the point stands after the first digit. For a 32-bit input it lies between
  // -6 and 3.
  const int power = count - 1 + exponent;
  std::string scientific = digits.substr(0, 1);
  if (count > 1) scientific += "." + digits.substr(1);
  scientific += power < 0 ? "e-" : "e+";
  // The exponent gets at least two digits, as %e prints it; this also counts in the length
  // comparison that follows.
  scientific += (std::abs(power) < 10 ? "0" : "") + std::to_string(std::abs(power));
  // 50 microseconds gives 5e-05 over the longer 0.00005, while 1000 gives two forms of five
  // characters, 0.001 and 1e-03, and the strict comparison keeps the fixed one.
  return scientific.size() < fixed.size() ? scientific : fixed;
}

// Slots appear in the report's order. Strings go in raw, because json::serialize does the quoting
// and escaping; running them through labelValue first would escape them twice.
httpReply statusReply(const daemonReport& report) {
  json::object document;
  document["version"] = KAVRIN_VERSION;
  document["openssl"] = report.openssl;
  document["start_time"] = report.startTime;
  document["uptime_seconds"] = report.uptimeSeconds;
  json::array slots;
  for (const slotReport& slot : report.slots) slots.push_back(slotJson(slot));
  document["slots"] = std::move(slots);
  json::array listed;
  for (const std::string& entry : report.setAccess.listedOrigins) listed.push_back(json::value(entry));
  document["set_access"] = {{"token", report.setAccess.token}, {"listed_origins", std::move(listed)}};
  return reportReply("application/json", json::serialize(document));
}

httpReply metricsReply(const daemonReport& report) {
  std::string text;
  // Families form the outer loop and slots the inner one, because the format wants all samples of
  // a family together under its HELP and TYPE lines. Those two lines are written even when no slot
  // has a sample.
  for (const metricFamily& family : metricFamilies) {
    text.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    text.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
    for (const sample& one : family.values(report)) {
      text.append(family.name);
      // A family without labels is written bare, as in "kavrin_uptime_seconds 42". Each line ends
      // in a line feed, the last one too, as the format requires.
      if (!one.labels.empty()) text.append("{").append(one.labels).append("}");
      text.append(" ").append(one.value).append("\n");
    }
  }
  // The version in the content type is that of the text exposition format, not the daemon's.
  return reportReply("text/plain; version=0.0.4; charset=utf-8", std::move(text));
}

}  // namespace kavrin
