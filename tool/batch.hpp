// A batch of files (apply --out-dir, or one file alone): the files run on
// a pool of the runtime's (kx::ThreadPool::forEach), a few at a time, with
// the progress bar, the summary, and the memory budget that keeps the
// images held at once within --max-pixels.
#ifndef KELTO_TOOL_BATCH_HPP
#define KELTO_TOOL_BATCH_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tool/image.hpp" // setPixelHook

namespace kelto {

// What one file's run did: the time of each stage, what it could not carry
// over, and how it was written.
// How much the kernel changed a picture: the red, green and blue bytes of
// sampled rows, summed differences over their count.
struct PictureChange {
  uint64_t total = 0, samples = 0;
  // Under one level on average: the maps leave the picture as it was, or
  // nearly.
  bool unchanged() const { return samples > 0 && total < samples; }
  double mean() const {
    return samples == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(samples);
  }
};

struct FileReport {
  double decode = 0, maps = 0, kernel = 0, encode = 0;
  PictureChange change;
  std::vector<std::string> warnings; // about this file's metadata
  std::string written;               // a JPEG output's settings, for --verbose
};

// The pixels of the images held at once, kept within --max-pixels: a file
// waits after reading its header until the others have made room.
class PixelBudget {
public:
  explicit PixelBudget(uint64_t limit) : available_(limit) {}

  void take(uint64_t pixels);
  void give(uint64_t pixels);

private:
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t available_;
};

// One file's hold on the budget, taken through the pixel hook when its
// header has been read.
struct Reservation {
  PixelBudget* budget = nullptr;
  uint64_t pixels = 0;

  // The file's size is checked again when it is read a second time at a
  // reduced size: it is held once.
  static void hook(void* context, uint64_t pixels) {
    auto* self = static_cast<Reservation*>(context);
    if (self->pixels == 0) {
      self->budget->take(pixels);
      self->pixels = pixels;
    }
  }
  explicit Reservation(PixelBudget* b) : budget(b) { setPixelHook(&Reservation::hook, this); }
  // A file that streams holds a few bands, not its image: the rest is given
  // back.
  void keep(uint64_t held) {
    if (held < pixels) {
      budget->give(pixels - held);
      pixels = held;
    }
  }
  ~Reservation() {
    setPixelHook(nullptr, nullptr);
    budget->give(pixels);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
};

// The pool's threads for the kernel: as given, or by default at most
// kOneFileThreads for one file at a time and a share of the cores while
// several files run (`workers`).
// One PNG output (`onePng`) takes every core: its rows are filtered and
// deflated on the pool too.
unsigned kernelThreads(unsigned given, unsigned cores, unsigned workers, bool onePng);

// The progress bar's estimate of `seconds` still to go: ", 3 s left" (whole
// seconds, rounded up), ", <1 s left" under a second, "" when none are left.
std::string timeLeft(double seconds);

struct BatchOptions {
  bool batch = false;        // --out-dir: a summary when a file fails
  bool skipExisting = false; // an output that exists is kept, its input skipped
  bool verbose = false;      // a line per file
  bool quiet = false;        // no warnings
  bool showBar = false;      // the progress bar, on a terminal
  bool summary = false;      // the summary line, also when nothing fails
  unsigned workers = 1;      // files at once
};

// Runs process(input, output) for every job, options.workers at a time
// (fewer where the system starts fewer threads), telling on `err` each
// failure, each warning and, with --verbose, what was written; a failure
// (an exception) fails its file alone. Returns the number of files that
// failed.
using ProcessFile = std::function<FileReport(const std::string& input, const std::string& output)>;
size_t runBatch(const std::vector<std::pair<std::string, std::string>>& jobs,
                const BatchOptions& options, std::ostream& err, const ProcessFile& process);

} // namespace kelto

#endif
