// Writing an output file whole or not at all, and the file-system checks
// around it.
#ifndef KELTO_TOOL_OUTPUT_HPP
#define KELTO_TOOL_OUTPUT_HPP

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelto {

// A file written without a name (O_TMPFILE) in the folder of its final
// path and, by commit(), linked under that path once it is whole (where a
// file of that name exists, linked under a temporary name and renamed over
// it); where the file system refuses O_TMPFILE, written under a temporary
// name from the start. Until commit() the final path is untouched; if
// commit() is never reached (an error, an exception) nothing is left, also
// when the program is stopped by SIGINT, SIGTERM or SIGHUP (and, without
// the fallback, by SIGKILL, but for the moment between the link and the
// rename that replaces an existing file). After the rename the folder is
// synced. A new file gets the permissions a new file would get (0666 less
// the umask); one that replaces a regular file takes that file's permission
// bits, and its group where this user may give it. An output that exists
// is replaced, also a symbolic link: the link itself is replaced by the new
// file, and what it pointed to is left as it was.
class OutputFile {
public:
  // Creates the temporary file. Throws ToolError. `keptBy` null: a file of
  // that name is replaced; otherwise (the option that keeps it, as
  // "--no-clobber") commit() fails, leaving it as it was, if a file of that
  // name exists by then (the check and the naming are one step), saying that
  // the option keeps it.
  explicit OutputFile(std::string path, const char* keptBy = nullptr);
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
  // place. If placing one fails, those placed before it under names that
  // were free are removed again (one that replaced a file stays), nothing is
  // counted and ToolError is thrown.
  static void commitTogether(std::initializer_list<OutputFile*> files,
                             std::atomic<size_t>* finished);

  const std::string& path() const { return path_; }
  // The temporary file's name, empty while it has none (O_TMPFILE).
  const std::string& temporaryPath() const { return temporary_; }

  // For tests: false writes through named temporary files, as on file
  // systems that refuse O_TMPFILE.
  static void setUnnamedTemporaries(bool unnamed);

private:
  void flush();
  void discard() noexcept;
  // Gives the whole file its final path; 0 or the errno of the failure.
  int place() noexcept;

  std::string path_;
  std::string temporary_; // named temporary file (the fallback)
  std::string linkName_;  // unnamed: the name it is linked under before the rename
  std::string procPath_;  // unnamed: the open file as /proc/self/fd/N
  int fd_ = -1;
  int slot_ = -1;      // in the table of files the stop signals remove
  const char* keptBy_; // null: an existing file is replaced
  bool committed_ = false;
  // Placed under a name that was free: the file (device and inode) it names.
  bool made_ = false;
  dev_t madeDevice_ = 0;
  ino_t madeInode_ = 0;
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

// Throws ToolError when something of the name `output` exists (also a
// dangling link), saying that `keptBy` (--no-clobber, --skip-existing)
// keeps it.
void refuseExisting(const std::string& output, const char* keptBy);

// True when writing `a` and writing `b` would write one file: the two paths
// name one entry of one folder (the folders compared by device and inode,
// so "./u.pfm", "u.pfm" and "link-to-here/u.pfm" are one), or both exist
// and are one file (device and inode, also through a link).
bool sameOutputFile(const std::string& a, const std::string& b);

} // namespace kelto

#endif
