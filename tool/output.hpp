// Writing an output file whole or not at all, and the file-system checks
// around it.
#ifndef KELTO_TOOL_OUTPUT_HPP
#define KELTO_TOOL_OUTPUT_HPP

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace kelto {

// A file written under a temporary name in the folder of its final path
// and renamed to that path by commit(). Until then the final path is
// untouched; if commit() is never reached (an error, an exception) the
// temporary file is removed, also when the program is stopped by SIGINT,
// SIGTERM or SIGHUP. The file gets the permissions a new file would get
// (0666 less the umask).
class OutputFile {
public:
  // Creates the temporary file. Throws ToolError.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Throws ToolError (for example when the disk is full).
  void write(const void* data, size_t size);
  // Flushes to disk, closes and renames: commitTogether({this}, nullptr).
  // Throws ToolError.
  void commit();

  // Flushes every file to disk, then renames them all and adds one to
  // `finished` (if not null), the way an input's outputs are completed. A
  // stop signal's handler waits for a rename in progress here to be
  // counted, and none begins once a stop has begun (its temporary files are
  // then removed), so the count the handler reports matches the files in
  // place. If a rename fails the files renamed before it stay, nothing is
  // counted and ToolError is thrown.
  static void commitTogether(std::initializer_list<OutputFile*> files,
                             std::atomic<size_t>* finished);

  const std::string& path() const { return path_; }
  const std::string& temporaryPath() const { return temporary_; }

private:
  void flush();
  void discard() noexcept;

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1; // in the table of files the stop signals remove
  bool committed_ = false;
};

// A batch's count of files written so far and of files in all, told on
// standard error if a stop signal ends the program while it is set:
// "kelto: stopped by SIGTERM after writing 3 of 10 files; no partial file is
// left." A batch writes one file per input, counted by commitTogether when
// it is renamed into place, so the count is the number of its files on disk
// when the program ends. The count is read by the signal handler, so it
// must outlive the setting; null clears it.
void setStopReport(const std::atomic<size_t>* written, size_t total);

// Throws ToolError when `output` names a folder, or an existing file that
// is the same file (device and inode) as one of `inputs`, so that an input
// is never written over, also through a link.
void refuseOverwrite(const std::string& output, const std::vector<std::string>& inputs);

} // namespace kelto

#endif
