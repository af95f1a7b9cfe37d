#include "tool/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <sys/stat.h>

#include "kx/support.hpp"
#include "tool/codec.hpp"
#include "tool/errors.hpp"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* kStdio = "-"; // standard output as OUT

std::string outputName(const std::string& path) {
  return path == kStdio ? "standard output" : path;
}

std::string formatSeconds(double seconds) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(3);
  text << seconds << " s";
  return text.str();
}

// The bar shown on a terminal: files done, rate and time left.
class Progress {
public:
  Progress(std::ostream& err, size_t total, bool show)
      : err_(err), total_(total), show_(show), start_(Clock::now()) {
    drawBar();
  }

  // A line above the bar (an error, a --verbose line).
  void say(const std::string& line) {
    std::lock_guard lock(mutex_);
    clearBar();
    err_ << line << "\n";
    drawBar();
  }
  void done(bool ok) {
    std::lock_guard lock(mutex_);
    ++done_;
    failed_ += ok ? 0 : 1;
    drawBar();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    clearBar();
  }
  size_t failed() const { return failed_; }
  double elapsed() const { return secondsSince(start_); }

private:
  void clearBar() {
    if (show_ && drawn_) {
      err_ << "\r\x1b[K";
      drawn_ = false;
    }
  }
  void drawBar() {
    if (!show_) {
      return;
    }
    constexpr size_t kWidth = 30;
    const size_t filled = total_ == 0 ? kWidth : done_ * kWidth / total_;
    const double seconds = secondsSince(start_);
    std::ostringstream line;
    line << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done_
         << "/" << total_ << " files";
    if (done_ > 0 && seconds > 0) {
      const double rate = static_cast<double>(done_) / seconds;
      line.setf(std::ios::fixed);
      line.precision(1);
      line << ", " << rate << " files/s" << timeLeft(static_cast<double>(total_ - done_) / rate);
    }
    if (failed_ > 0) {
      line << ", " << failed_ << " failed";
    }
    err_ << line.str() << "\x1b[K" << std::flush;
    drawn_ = true;
  }

  std::ostream& err_;
  std::mutex mutex_;
  size_t total_;
  size_t done_ = 0;
  size_t failed_ = 0;
  bool show_;
  bool drawn_ = false;
  Clock::time_point start_;
};

} // namespace

void PixelBudget::take(uint64_t pixels) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return pixels <= available_; });
  available_ -= pixels;
}

void PixelBudget::give(uint64_t pixels) {
  {
    std::lock_guard lock(mutex_);
    available_ += pixels;
  }
  freed_.notify_all();
}

// The kernel pool's threads: as given, or by default at most kOneFileThreads for
// one file at a time and a share of the cores while several files run. A
// streamed band takes the kernel a few milliseconds on one thread, beside
// the decode and the encode it overlaps: on more threads a launch mostly
// waits for them to wake (on every core, twice the CPU time for the same
// wall time); in a batch launches take turns on the one module while every
// file's own decode and encode keep the cores busy.
constexpr unsigned kOneFileThreads = 4;
unsigned kernelThreads(unsigned given, unsigned cores, unsigned workers, bool onePng) {
  if (given != 0) {
    return given;
  }
  return workers <= 1 ? (onePng ? cores : std::min(cores, kOneFileThreads))
                      : std::max(1u, (cores + workers - 1) / workers);
}

std::string timeLeft(double seconds) {
  if (!(seconds > 0)) {
    return "";
  }
  if (seconds < 1) {
    return ", <1 s left";
  }
  return ", " + std::to_string(static_cast<long>(std::ceil(seconds))) + " s left";
}

size_t runBatch(const std::vector<std::pair<std::string, std::string>>& jobs,
                const BatchOptions& options, std::ostream& err, const ProcessFile& process) {
  Progress progress(err, jobs.size(), options.showBar);
  std::atomic<size_t> kept{0};      // outputs that exist, kept by --skip-existing
  std::atomic<size_t> unchanged{0}; // outputs the look left as they were, or nearly
  // Files in progress, and how many may be: a file that fails for want of
  // file descriptors or memory while others are in progress lowers the
  // number to theirs and is tried again once fewer are; it fails only after
  // an attempt on its own.
  std::mutex limitMutex;
  std::condition_variable limitChanged;
  unsigned running = 0;
  unsigned allowed = std::max(1u, options.workers);
  const auto processWaitingOutShortages = [&](const std::string& input, const std::string& output) {
    for (;;) {
      bool alone = false; // no other file can be in progress meanwhile
      {
        std::unique_lock lock(limitMutex);
        limitChanged.wait(lock, [&] { return running < allowed; });
        alone = running == 0 && allowed == 1;
        ++running;
      }
      struct Leave {
        std::mutex& mutex;
        std::condition_variable& changed;
        unsigned& running;
        ~Leave() {
          std::lock_guard lock(mutex);
          --running;
          changed.notify_all();
        }
      };
      std::exception_ptr shortage;
      try {
        const Leave leave{limitMutex, limitChanged, running};
        return process(input, output);
      } catch (const std::bad_alloc&) {
        shortage = std::current_exception();
      } catch (const LimitError&) {
        shortage = std::current_exception();
      }
      if (alone) {
        std::rethrow_exception(shortage);
      }
      // The files still in progress hold what this one lacked; with none
      // left, it is tried once more on its own.
      std::lock_guard lock(limitMutex);
      allowed = std::max(1u, std::min(allowed, running));
    }
  };
  const auto work = [&](uint64_t i) {
    {
      const auto& [input, output] = jobs[static_cast<size_t>(i)];
      struct stat there {};
      if (options.skipExisting && output != kStdio && ::lstat(output.c_str(), &there) == 0) {
        // A link to nothing is no finished output, nor may the file be
        // written through it or over it.
        struct stat target {};
        if (S_ISLNK(there.st_mode) && ::stat(output.c_str(), &target) != 0) {
          progress.say("kelto: will not write " + quote(output) +
                       ": a link to a file that is not there stands at its name, and "
                       "--skip-existing keeps it; remove the link to write the file.");
          progress.done(false);
          return;
        }
        ++kept;
        if (options.verbose) {
          progress.say("kelto: kept " + quote(output) + " as it was (--skip-existing).");
        }
        progress.done(true);
        return;
      }
      std::string failure;
      try {
        const FileReport stages = processWaitingOutShortages(input, output);
        if (!options.quiet) {
          for (const std::string& warning : stages.warnings) {
            progress.say("kelto: warning: " + warning);
          }
        }
        if (stages.change.unchanged()) {
          ++unchanged;
          if (!options.quiet) {
            std::ostringstream said;
            said.setf(std::ios::fixed);
            said.precision(2);
            said << "kelto: " << quote(outputName(output)) << " is all but the same as "
                 << quote(displayName(input)) << " (its pixels moved by " << stages.change.mean()
                 << " levels on average); --preset strong or a higher --strength moves it "
                    "more.";
            progress.say(said.str());
          }
        }
        if (options.verbose) {
          progress.say(
              "kelto: wrote " + quote(outputName(output)) + " from " + quote(displayName(input)) +
              (stages.written.empty() ? "" : " as " + stages.written) + ": decode " +
              formatSeconds(stages.decode) + ", maps " + formatSeconds(stages.maps) + ", kernel " +
              formatSeconds(stages.kernel) + ", encode " + formatSeconds(stages.encode) + ".");
        }
      } catch (const std::bad_alloc&) {
        failure = "there is not enough memory for " + quote(input) + ".";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        progress.say("kelto: " + failure);
      }
      progress.done(failure.empty());
    }
  };
  // The files are shared out as they come, so where the system starts
  // fewer threads than asked, those that started (or this thread alone) do
  // them all.
  kx::ThreadPool pool(options.workers);
  pool.forEach(jobs.size(), work);
  progress.finish();
  const size_t failed = progress.failed();
  if (options.summary || (options.batch && failed > 0)) {
    std::ostringstream summary;
    summary.setf(std::ios::fixed);
    summary.precision(1);
    summary << "kelto: " << jobs.size() - failed << " of " << jobs.size() << " files done in "
            << progress.elapsed() << " s";
    if (kept > 0) {
      summary << " (" << kept << " of them kept as they were)";
    }
    if (unchanged > 0) {
      summary << "; " << unchanged << (unchanged == 1 ? " was" : " were")
              << " all but unchanged by the look";
    }
    if (failed > 0) {
      summary << "; " << failed << " failed (see above)";
    }
    err << summary.str() << ".\n";
  }
  return failed;
}

} // namespace kelto
