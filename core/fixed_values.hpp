#pragma once
// Every fixed value of the daemon: it has no command line, environment settings or config of its own.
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
inline constexpr std::chrono::seconds pollInterval{5};
inline constexpr std::chrono::seconds dialTimeout{10};
inline constexpr std::string_view ownAddressPrefix = "127.0.0.1:333";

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
