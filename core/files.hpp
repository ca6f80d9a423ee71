#pragma once
// The daemon's file tools, for every file it reads or writes: a bounded reader of regular files, an
// atomic writer, and a log of each file's state. File thread only: they block on storage.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace kavrin {

// Reads a regular file (links followed) of at most limit bytes, and never waits on or opens
// anything else that stands at path: a missing file gives ENOENT as open does; a FIFO, a directory,
// a device or a larger file gives an error whose message says why ("not a regular file", "larger
// than 65536 bytes"). contents is empty after any error. opened, if given, receives what fstat said
// of the file that was read (its owner and mode, with no race against a rename in between).
std::error_code readWholeFile(const std::string& path, std::string& contents, size_t limit,
                              struct stat* opened = nullptr);

// Writes a fresh path + ".tmp" (whatever stood there is removed first, never followed), fsyncs it,
// renames it over path and fsyncs the directory: a reader, or a device after a power cut, sees the
// old file or the whole new one, and the new one once this returns without error. When something
// that cannot be removed stays at path + ".tmp", the write goes through a fresh name beside it,
// path + ".tmp." and eight random hex digits, and says so on the log. The error text names the
// step and the file; empty when the write is done.
std::string atomicWriteFile(const std::string& path, std::string_view data);

// One log line when a file the daemon reads turns unusable, and one when it is usable again or
// gone; never one per read. Lives on the thread that reads the files it is told about.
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
