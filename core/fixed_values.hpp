#pragma once
// Every fixed value of the daemon: it has no command line, environment settings or config of its
// own. (Two build-time values live where they are made: the resolver thread's stack size in
// relay/name_lookup.cpp, larger under sanitizers, and the build's date in relay/tls_client.cpp.)
#include <chrono>
#include <cstddef>
#include <string_view>

namespace kavrin {

inline constexpr unsigned slotCount = 3;
inline constexpr const char* slotListenHost = "127.0.0.1";
inline constexpr unsigned short slotBasePort = 33300;
inline constexpr unsigned short apiPort = 33380;
// HTTP connections the control endpoint keeps at once: far below any descriptor limit, so a crowd
// on the LAN cannot starve the slots; the longest idle one makes room for a new one.
inline constexpr size_t apiMaxConnections = 64;
// Sessions a slot keeps open at once, dialling or relaying: a miner holds one or two. A connection
// to a full slot closes the idlest to make room, so a crowd of idle connections costs at most this
// many pool connections and cannot keep out a miner that sends shares.
inline constexpr size_t maxSessionsPerSlot = 32;
// A slot holding this many sessions is crowded (a miner holds one or two): a newcomer then dials its
// pool only once it has sent its first byte, so connections that never speak, held or churned,
// cost the pool no dials.
inline constexpr size_t crowdedSlotSessions = maxSessionsPerSlot / 2;
// Each JSON file we read is parsed within this much memory and this depth; a file that needs more
// is unusable. A real pool map or cgminer.conf needs a few KiB.
inline constexpr size_t documentParseBudget = 2 * 1024 * 1024;
inline constexpr unsigned documentMaxDepth = 64;
inline constexpr std::chrono::seconds pollInterval{5};
inline constexpr std::chrono::seconds dialTimeout{10};
// Of a dial's budget, no attempt at one of a name's addresses gets less than this, however many
// the name has: a pool across the world takes a few round trips to answer.
inline constexpr std::chrono::seconds shortestAttempt{2};
// How long the first address has on its own before the first one of the other family joins the
// race: a broken IPv6 route must not cost an IPv4 pool its miners.
inline constexpr std::chrono::milliseconds familyRaceDelay{300};
// How many different names one slot may have lookups running for at once. A lookup cannot be
// cancelled, so a slot switched from name to name against a dead DNS server would otherwise pile
// up threads; past the bound the dial fails at once.
inline constexpr unsigned lookupsPerSlot = 8;
// A name's last answer stands in when a lookup has not answered within staleAnswerWait (or failed
// for a while), if it is younger than keptAnswerLife; a slot keeps keptNamesPerSlot names' answers.
inline constexpr std::chrono::seconds staleAnswerWait{2};
inline constexpr std::chrono::hours keptAnswerLife{24};
inline constexpr unsigned keptNamesPerSlot = 4;
// The one copy buffer every session reads into and writes on from; and how many reads a busy
// direction makes before it hands the loop back, so one bulk transfer cannot hold up a share.
inline constexpr size_t relayBufferSize = 64 * 1024;
inline constexpr int readsPerTurn = 16;
// A control connection buffers at most one header (Beast's 8 KiB limit) and one read beyond it.
inline constexpr size_t connectionBufferLimit = 16 * 1024;
// The largest file read: the pool map copies and the access files, and the miner's configuration.
inline constexpr size_t smallFileLimit = 64 * 1024;
inline constexpr size_t minerConfigLimit = 1024 * 1024;
// Keep-alive on both legs of a session: the first probe after this long idle, then one every
// interval; a peer that answers none of the probes is dead.
inline constexpr std::chrono::seconds keepAliveIdle{15};
inline constexpr std::chrono::seconds keepAliveInterval{15};
inline constexpr int keepAliveProbes = 9;
// The same promise while data waits for its acknowledgement, when the kernel sends no probes and
// would otherwise retransmit for about 15 minutes (TCP_USER_TIMEOUT): 15 s + 9 x 15 s.
inline constexpr std::chrono::milliseconds deadPeerTimeout = keepAliveIdle + keepAliveProbes * keepAliveInterval;
inline constexpr std::string_view ownAddressPrefix = "127.0.0.1:333";
// The longest pool a slot takes: a DNS name has at most 253 characters, then ":" and a 5-digit port
// (a bracketed IPv6 literal is shorter); a pin is "sha256=" and 64 hex digits with a colon between
// each pair. /set refuses more and a file's entry beyond it is unusable, so the pool map the daemon
// writes, whatever its texts escape to, always stays far within the size the reader reads.
inline constexpr size_t maxPoolAddressLength = 253 + 1 + 5;
inline constexpr size_t maxPoolPinLength = 7 + 64 + 31;
inline constexpr size_t maxPoolUrlLength = 14 + maxPoolAddressLength + 1 + maxPoolPinLength;

// The log: lines wait in a buffer of this size for the log thread, so a reader of standard error
// that is slow or stopped never holds up the relay; a line that finds no room is dropped and counted.
inline constexpr size_t logBufferSize = 256 * 1024;
// The longest line written, the stamp and line feed included; a longer one is cut with a mark.
inline constexpr size_t logLineLimit = 4096;
// The most of one field from outside (a header, a URL, an address, an error text) a line carries.
inline constexpr size_t logFieldLimit = 256;
// At exit the queued lines are waited for, unless standard error takes nothing for this long.
inline constexpr std::chrono::seconds logExitPatience{5};
// Refused /set requests: one line in full per peer address per interval, the rest counted and
// said in one line when the peer pauses, or at least this often while it does not.
inline constexpr std::chrono::seconds refusalLogInterval{1};
inline constexpr std::chrono::seconds refusalSummaryEvery{10};
// Peer addresses whose refusals are counted apart; refusals from any more share one count.
inline constexpr size_t refusalPeersKept = 256;

inline constexpr const char* uiPoolMapPath = "/usr/share/wexal/ui/pool_map.json";
inline constexpr const char* configPoolMapPath = "/config/pool_map.json";
inline constexpr const char* minerConfigPath = "/config/cgminer.conf";
// Optional: a token /set then requires, and origins or host names allowed besides the device's own.
inline constexpr const char* accessTokenPath = "/config/kavrin-proxy.token";
inline constexpr const char* listedOriginsPath = "/config/kavrin-proxy.origins";

}  // namespace kavrin
