#include "poolconfig/file_state_log.hpp"

#include "core/log.hpp"
#include "core/log_text.hpp"

namespace kavrin {

namespace {
bool isTrouble(std::error_code outcome) { return outcome && outcome != std::errc::no_such_file_or_directory; }
}  // namespace

void fileStateLog::note(const std::string& path, std::error_code outcome) {
  std::error_code& last = last_[path];
  if (outcome == last) return;
  if (isTrouble(outcome))
    logEvent("Ignoring %s: %s", outsideText(path).c_str(), outsideText(outcome.message()).c_str());
  else if (isTrouble(last))
    logEvent("No longer ignoring %s: %s", outsideText(path).c_str(), outcome ? "gone" : "readable again");
  last = outcome;
}

}  // namespace kavrin
