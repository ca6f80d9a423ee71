#pragma once
// One log line when a file the daemon reads turns unusable, and one when it is usable again or gone; never one per read.
#include <map>
#include <string>
#include <system_error>

namespace kavrin {

// Lives on the thread that reads the files it is told about.
class fileStateLog {
 public:
  // Takes the outcome of one read of path (readWholeFile's). A missing file is as ordinary as a
  // usable one; only a change into trouble ("Ignoring PATH: not a regular file") or out of it
  // ("No longer ignoring PATH: readable again", "...: gone") is logged.
  void note(const std::string& path, std::error_code outcome);

 private:
  std::map<std::string, std::error_code> last_;
};

}  // namespace kavrin
