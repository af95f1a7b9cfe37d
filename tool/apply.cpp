#include "tool/apply.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.hpp"
#include "tool/batch.hpp"
#include "tool/codec.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/formats/pfm.hpp"
#include "tool/output.hpp"
#include "tool/picture.hpp"

namespace kelto {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr float kFlatUpper = 255.0f;
constexpr float kFlatLower = 0.0f;

kx::Map flatMap(uint32_t width, uint32_t height, float value) {
  kx::Map result = kx::Map::create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill_n(result.row(y), width, value);
  }
  return result;
}

constexpr const char* kStdio = "-"; // standard input as IN, standard output as OUT

// The whole encoded image to standard output.
void writeStandardOutput(const std::string& bytes) {
  const char* at = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t done = ::write(STDOUT_FILENO, at, left);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      const int err = done < 0 ? errno : EIO;
      throw ToolError("cannot write to standard output: " + systemMessage(err) + ".");
    }
    at += done;
    left -= static_cast<size_t>(done);
  }
}

// "1.5", "nan": the value as the shortest text that reads back the same.
std::string shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// One warning line per value outside its documented range.
void warnOutsideRanges(const ApplyArgs& args, std::ostream& err) {
  const struct {
    const char* option;
    float value;
  } checks[] = {{"--strength", args.strength},
                // Only a given saturation: a derived one is the photograph's own.
                {"--saturation", args.saturation.value_or(kSaturationMin)}};
  for (const auto& check : checks) {
    const Limits& range = limitsOf(check.option);
    const auto min = static_cast<float>(range.min), max = static_cast<float>(range.max);
    if (!(check.value >= min && check.value <= max)) {
      err << "kelto: warning: " << check.option << " " << shortest(check.value)
          << " is outside the documented range " << shortest(min) << " to " << shortest(max)
          << "; it is applied as given.\n";
    }
  }
}

} // namespace

namespace {

// What every file of one run shares.
struct Run {
  const ApplyArgs& args;
  std::vector<std::string> inputs; // every file read, for refuseOverwrite
  std::optional<FloatMap> upper, lower;
  kx::Module module;
  std::mutex moduleMutex; // one launch at a time; each launch uses the whole pool
  kx::ThreadPool pool;
  PixelBudget budget;
  // Files whose outputs are all in place, counted as they are renamed.
  std::atomic<size_t> finished{0};
  // Files run at once. With more than one, each PNG writer deflates on its
  // file's own thread: the pool runs one job at a time, and the files'
  // writers would wait for each other there.
  unsigned fileWorkers = 1;
  // That PAM or PPM outputs cannot hold metadata is told once a run.
  std::atomic<bool> toldNoMetadata{false};
};

// The format OUT asks for: its extension, or --format for standard output.
// In a batch OUT is named after its input, so a refusal names the input.
const ImageFormat& outputFormat(const std::string& path,
                                const std::optional<std::string>& format = {},
                                const std::string* batchInput = nullptr) {
  if (path == kStdio && format) {
    return formatNamed(*format); // one of the words --format takes
  }
  return formatToWrite(path, batchInput);
}

// The input's metadata as the output format can hold it (none with
// --strip); what it cannot hold is told in `stages`, for PAM and PPM once a
// run. `gray`: the output is written gray.
Metadata carriedMetadata(Run& run, Metadata metadata, const ImageFormat& format,
                         const std::string& input, FileReport& stages, bool gray) {
  if (run.args.strip) {
    return {};
  }
  std::vector<std::string> warnings;
  Metadata carried = fitMetadata(std::move(metadata), format, displayName(input), warnings, gray);
  const bool holdsNone = format.carrier == nullptr;
  if (!holdsNone || warnings.empty() || !run.toldNoMetadata.exchange(true)) {
    // Once a file: the before/after picture may meet what the result met.
    for (std::string& warning : warnings) {
      if (std::find(stages.warnings.begin(), stages.warnings.end(), warning) ==
          stages.warnings.end()) {
        stages.warnings.push_back(std::move(warning));
      }
    }
  }
  return carried;
}

// Whether a picture from a gray input is written gray: where the format
// holds gray pixels (its row's `gray`: PNG and JPEG; a .ppm names RGB, and
// PAM is written RGB_ALPHA), unless its ICC profile, kept, is for RGB images. Every kernel
// keeps a gray pixel gray: each output channel is the same arithmetic on its
// own input channel and values the three share (the mean, the tone curve,
// the gain), so R = G = B in gives R = G = B out; the writers check it
// still, row by row.
bool writesGray(const Run& run, bool grayInput, const ImageFormat& format, const std::string& icc) {
  return grayInput && format.gray && (run.args.strip || !iccForRgb(icc));
}

// The maps for one image and the scales that go with them.
struct BoundMaps {
  kx::Map upper, lower;
  float xMult = 0, yMult = 0;
  float saturation = 0;
};

} // namespace

std::optional<kx::LevelMaps> reducedLevelMaps(std::string_view bytes, const std::string& name,
                                              const ImageInfo& full, uint64_t maxPixels,
                                              const kx::MapSettings& settings,
                                              kx::ThreadPool& pool) {
  const bool swaps = full.orientation >= 5 && full.orientation <= 8;
  const uint32_t width = swaps ? full.fullHeight : full.fullWidth;
  const uint32_t height = swaps ? full.fullWidth : full.fullHeight;
  const uint32_t reduce = kx::mapReduction(width, height, settings);
  if (reduce > 1 && !readsAtReducedSize(bytes)) {
    return std::nullopt;
  }
  const std::unique_ptr<ImageReader> reader = openImage(bytes, name, maxPixels, reduce);
  RgbaImage reduced = readAll(*reader);
  return kx::buildLevelMaps(wrapImage(reduced), width, height, settings, &pool);
}

kx::LevelMaps streamedLevelMaps(ImageReader& reader, const kx::MapSettings& settings,
                                kx::ThreadPool& pool) {
  const uint32_t width = reader.info().width, height = reader.info().height;
  kx::MeanReduction reduction(width, height, kx::mapReduction(width, height, settings));
  // Bands of about 1 MiB, read and reduced in turn.
  const size_t rowBytes = size_t{width} * 4;
  const auto rows =
      static_cast<uint32_t>(std::clamp<size_t>((size_t{1} << 20) / rowBytes, 1, height));
  const std::unique_ptr<uint8_t[]> band(new uint8_t[bufferBytes(rowBytes, rows, 1)]);
  for (uint32_t y = 0; y < height; y += rows) {
    const uint32_t count = std::min(rows, height - y);
    reader.read(band.get(), rowBytes, count);
    reduction.add(band.get(), rowBytes, count);
  }
  reader.finish();
  return kx::buildLevelMaps(reduction.take(), width, height, settings, &pool);
}

namespace {

// Given maps, a missing one flat; the scales for a width x height image.
BoundMaps givenMaps(const Run& run, uint32_t width, uint32_t height) {
  // Both maps are sampled at the same position, so a missing one is made
  // flat at the size of the given one, and the default scales fit the
  // smaller extent of the two.
  BoundMaps result;
  const FloatMap& some = run.upper ? *run.upper : *run.lower;
  result.upper =
      run.upper ? toRuntimeMap(*run.upper) : flatMap(some.width, some.height, kFlatUpper);
  result.lower =
      run.lower ? toRuntimeMap(*run.lower) : flatMap(some.width, some.height, kFlatLower);
  const uint32_t mapWidth = std::min(result.upper.width(), result.lower.width());
  const uint32_t mapHeight = std::min(result.upper.height(), result.lower.height());
  result.xMult = kx::coveringMult(width, std::min(mapWidth, width));
  result.yMult = kx::coveringMult(height, std::min(mapHeight, height));
  return result;
}

BoundMaps fromBuilt(kx::LevelMaps built) {
  BoundMaps result;
  result.upper = std::move(built.upper);
  result.lower = std::move(built.lower);
  result.xMult = built.xMult;
  result.yMult = built.yMult;
  return result;
}

// The scales given, or those that fit the maps; the saturation given, or
// the preset's multiple of the neutral one for these maps.
void applyScales(const ApplyArgs& args, BoundMaps& maps) {
  maps.xMult = args.xMult.value_or(maps.xMult);
  maps.yMult = args.yMult.value_or(maps.yMult);
  maps.saturation =
      kernelSaturation(Look{args.kernel, args.strength, args.saturation, args.neutralMultiple},
                       maps.upper, maps.lower);
}

// The runtime's refusal of a map position outside a map, in the tool's
// words: its options for the scales and the maps, and a full stop.
std::string coverageRefusal(std::string text) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {"xMult", "--x-mult"},
      {"yMult", "--y-mult"},
      {"map luminocityO", "the upper map (--upper)"},
      {"map luminocityU", "the lower map (--lower)"},
      {"bind a map", "give a map"},
  };
  for (const auto& [from, to] : words) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text + ".";
}

// Rows of the picture whose change the kernel's launches measure: every
// kChangeStride-th, a sample that costs a fraction of a copy.
constexpr uint32_t kChangeStride = 4;

// What the kernel runs with, set for one launch over rows firstRow... of
// the picture; the change it makes to the red, green and blue bytes of the
// sampled rows is added to `change`.
void launchBand(Run& run, const BoundMaps& maps, kx::Image& band, uint32_t firstRow,
                PictureChange& change) {
  const ApplyArgs& args = run.args;
  std::vector<uint8_t> sampled;
  const size_t rowBytes = size_t{band.width()} * 4;
  for (uint32_t y = (kChangeStride - firstRow % kChangeStride) % kChangeStride; y < band.height();
       y += kChangeStride) {
    sampled.insert(sampled.end(), band.row(y), band.row(y) + rowBytes);
  }
  const auto measure = [&] {
    size_t at = 0;
    for (uint32_t y = (kChangeStride - firstRow % kChangeStride) % kChangeStride; y < band.height();
         y += kChangeStride, at += rowBytes) {
      const uint8_t* now = band.row(y);
      for (size_t i = 0; i < rowBytes; i += 4) {
        for (size_t c = 0; c < 3; ++c) {
          change.total +=
              static_cast<uint64_t>(std::abs(int{now[i + c]} - int{sampled[at + i + c]}));
        }
      }
      change.samples += uint64_t{band.width()} * 3;
    }
  };
  std::lock_guard lock(run.moduleMutex);
  kx::Module& module = run.module;
  module.setFloat("strength", args.strength);
  module.setFloat("saturation", maps.saturation);
  module.setFloat("xMult", maps.xMult);
  module.setFloat("yMult", maps.yMult);
  module.bind("luminocityO", maps.upper);
  module.bind("luminocityU", maps.lower);
  kx::LaunchOptions options;
  options.pool = &run.pool;
  options.firstRow = firstRow;
  try {
    module.launch(args.kernel, band, band, options); // in place: the kernels allow it
  } catch (const kx::Error& e) {
    module.bind("luminocityO", kx::Map());
    module.bind("luminocityU", kx::Map());
    if (e.code() == kx::ErrorCode::OutOfBounds) {
      throw ToolError(coverageRefusal(e.what()));
    }
    throw;
  } catch (...) {
    module.bind("luminocityO", kx::Map());
    module.bind("luminocityU", kx::Map());
    throw;
  }
  module.bind("luminocityO", kx::Map());
  module.bind("luminocityU", kx::Map());
  measure();
}

// The alpha bytes of rows of RGBA pixels, kept while the kernel writes 255
// and put back after.
void takeAlpha(const kx::Image& image, std::vector<uint8_t>& alpha) {
  const uint32_t width = image.width();
  alpha.resize(bufferBytes(width, image.height(), 1));
  for (uint32_t y = 0; y < image.height(); ++y) {
    const uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      alpha[size_t{y} * width + x] = row[4 * x + 3];
    }
  }
}
void putAlpha(kx::Image& image, const std::vector<uint8_t>& alpha) {
  const uint32_t width = image.width();
  for (uint32_t y = 0; y < image.height(); ++y) {
    uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      row[4 * x + 3] = alpha[size_t{y} * width + x];
    }
  }
}

RgbaImage copyOf(const kx::Image& image, bool hasAlpha) {
  RgbaImage result;
  result.width = image.width();
  result.height = image.height();
  result.hasAlpha = hasAlpha;
  result.rgba.resize(bufferBytes(result.width, result.height, 4));
  for (uint32_t y = 0; y < result.height; ++y) {
    std::memcpy(result.rgba.data() + size_t{y} * result.width * 4, image.row(y),
                size_t{result.width} * 4);
  }
  return result;
}

// Bands of about this many bytes run through decode, kernel and encode.
constexpr size_t kBandBytes = size_t{2} << 20;
// Bands in flight: one being decoded and run, one being encoded, one spare.
constexpr int kBandsInFlight = 3;

// The rows of a streaming run, handed from the thread that decodes them and
// runs the kernel to the thread that encodes them, and back.
class BandQueue {
public:
  struct Band {
    kx::Image image;
    uint32_t first = 0; // its first row's number in the picture
    uint32_t rows = 0;
  };

  // Waits for a band in the given state; null once the run is stopping.
  Band* take(bool full) {
    std::unique_lock lock(mutex_);
    std::vector<Band*>& from = full ? full_ : free_;
    changed_.wait(lock, [&] { return stopping_ || !from.empty() || (full && finished_); });
    if (from.empty() || (stopping_ && !full)) {
      return nullptr;
    }
    Band* band = from.front();
    from.erase(from.begin());
    return band;
  }
  void give(Band* band, bool full) {
    {
      std::lock_guard lock(mutex_);
      (full ? full_ : free_).push_back(band);
    }
    changed_.notify_all();
  }
  // No more full bands will come.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  // Either side failed: the other stops at its next wait.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Band*> free_, full_;
  bool finished_ = false;
  bool stopping_ = false;
};

// Decode, kernel and encode overlapped in bands of rows: this thread
// decodes bands while another runs the kernel over the one before and
// encodes it. The first bands are decoded while the maps are still being
// built (`maps` gives them, or throws why not); the writer is made once
// they are. Memory holds a few bands, not the image. Where decoding fails,
// `readFailed` (if given) is told why and may throw what to say instead.
// The rows of a band: about kBandBytes, whole MCU rows of any JPEG (at most
// 16 rows each).
uint32_t bandRows(uint32_t width, uint32_t height) {
  return static_cast<uint32_t>(std::clamp<size_t>(kBandBytes / (size_t{width} * 4) / 16 * 16, 16,
                                                  std::max<uint32_t>(16, height)));
}

void streamRows(Run& run, ImageReader& reader, std::future<BoundMaps>& maps, bool keepAlpha,
                const std::function<std::unique_ptr<ImageWriter>()>& makeWriter, FileReport& stages,
                const std::function<void(std::exception_ptr)>& readFailed = {}) {
  const uint32_t width = reader.info().width, height = reader.info().height;
  const uint32_t rowsPerBand = bandRows(width, height);
  BandQueue queue;
  BandQueue::Band bands[kBandsInFlight];
  for (BandQueue::Band& band : bands) {
    band.image = kx::Image::create(width, std::min(rowsPerBand, height));
    queue.give(&band, false);
  }
  std::exception_ptr encodeFailure;
  double kernelSeconds = 0, encodeSeconds = 0;
  std::optional<BoundMaps> bound;
  std::unique_ptr<ImageWriter> writer;
  std::vector<uint8_t> alpha;
  // Runs the kernel over a band and encodes it; the maps and the writer
  // first, once.
  const auto finishBand = [&](BandQueue::Band& band) {
    Clock::time_point start = Clock::now();
    if (!bound) {
      bound = maps.get();
      stages.maps += secondsSince(start);
      start = Clock::now();
      writer = makeWriter();
    }
    if (keepAlpha) {
      takeAlpha(band.image, alpha);
    }
    launchBand(run, *bound, band.image, band.first, stages.change);
    if (keepAlpha) {
      putAlpha(band.image, alpha);
    }
    kernelSeconds += secondsSince(start);
    start = Clock::now();
    writer->write(band.image.row(0), band.image.stride(), band.rows);
    encodeSeconds += secondsSince(start);
  };
  const auto finishEncoding = [&] {
    const Clock::time_point start = Clock::now();
    writer->finish();
    encodeSeconds += secondsSince(start);
  };
  // Where the system starts no thread for the encoder (a limit on threads
  // or memory), this thread runs and encodes each band after decoding it.
  std::thread encoder;
  bool encodeHere = false;
  try {
    encoder = std::thread([&] {
      try {
        for (BandQueue::Band* band; (band = queue.take(true)) != nullptr;) {
          finishBand(*band);
          queue.give(band, false);
        }
        if (!queue.stopping()) {
          finishEncoding();
        }
      } catch (...) {
        encodeFailure = std::current_exception();
        queue.stop();
      }
    });
  } catch (const std::system_error&) {
    encodeHere = true;
  }
  std::exception_ptr failure;
  try {
    for (uint32_t first = 0; first < height;) {
      BandQueue::Band* band = queue.take(false);
      if (band == nullptr) {
        break; // the other side failed
      }
      band->first = first;
      band->rows = std::min(rowsPerBand, height - first);
      if (band->rows != band->image.height()) {
        band->image = kx::Image::create(width, band->rows); // the last, shorter band
      }
      const Clock::time_point start = Clock::now();
      reader.read(band->image.row(0), band->image.stride(), band->rows);
      stages.decode += secondsSince(start);
      queue.give(band, true);
      first += band->rows;
      if (encodeHere) {
        BandQueue::Band* full = queue.take(true);
        finishBand(*full);
        queue.give(full, false);
      }
    }
    if (!queue.stopping()) {
      const Clock::time_point start = Clock::now();
      reader.finish();
      stages.decode += secondsSince(start);
      if (encodeHere) {
        finishEncoding();
      }
    }
  } catch (...) {
    failure = std::current_exception();
    queue.stop();
    if (readFailed) {
      try {
        readFailed(failure);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  queue.finish();
  if (encoder.joinable()) {
    encoder.join();
  }
  stages.kernel = kernelSeconds;
  stages.encode = encodeSeconds;
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (encodeFailure) {
    std::rethrow_exception(encodeFailure);
  }
}

// What the system says of a file's bytes without reading them: when any
// of it moves, they may have changed.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified, changed;
  bool operator==(const FileStamp& other) const {
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return device == other.device && inode == other.inode && size == other.size &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::atomic<FirstReadHook> firstReadHook{nullptr};

// Applies the effect to one file. Throws ToolError (or kx::Error) for this
// file alone.
// A JPEG output keeps a JPEG input's quality and chroma sampling unless
// --quality or --subsampling says otherwise; from other inputs it is
// written at ApplyArgs' default quality and 4:2:0. Sets them in `encode`
// and says what they are and where they come from.
std::string chooseJpegSettings(const ApplyArgs& args, const ImageInfo& info,
                               EncodeOptions& encode) {
  std::string quality = " (the default)";
  encode.quality = args.quality;
  if (args.qualityGiven) {
    quality = " (--quality)";
  } else if (info.jpeg) {
    encode.quality = info.jpeg->quality;
    quality = info.jpeg->exact ? " (the input's)" : " (nearest the input's tables)";
  }
  std::string subsampling = " (the default)";
  encode.subsampling = Subsampling::S420;
  if (args.subsampling) {
    encode.subsampling = *args.subsampling;
    subsampling = " (--subsampling)";
  } else if (info.jpeg && info.jpeg->subsampling) {
    encode.subsampling = *info.jpeg->subsampling;
    subsampling = " (the input's)";
  }
  return "JPEG quality " + std::to_string(encode.quality) + quality + ", " +
         subsamplingName(encode.subsampling) + subsampling;
}

FileReport processFile(Run& run, const std::string& input, const std::string& output);

// processFile, with the runtime's want of memory told with the file's name
// as a shortage a batch may wait out (LimitError).
FileReport processNamedFile(Run& run, const std::string& input, const std::string& output) {
  try {
    return processFile(run, input, output);
  } catch (const kx::Error& e) {
    if (e.code() != kx::ErrorCode::OutOfMemory) {
      throw;
    }
    std::string what = e.what();
    const std::string prefix = "out of memory: ";
    if (what.compare(0, prefix.size(), prefix) == 0) {
      what.erase(0, prefix.size());
    }
    throw LimitError("there is not enough memory for " + quote(displayName(input)) + ": " + what +
                     "; close other programs or allow this one more (ulimit -v).");
  }
}

FileReport processFile(Run& run, const std::string& input, const std::string& output) {
  const ApplyArgs& args = run.args;
  const ImageFormat& format = outputFormat(output, args.format, args.outDir ? &input : nullptr);
  // The files read: the run's and this input, which a session is handed
  // alone.
  const std::vector<std::string> thisInput =
      input == kStdio ? std::vector<std::string>{} : std::vector<std::string>{input};
  for (const std::string* path :
       {output == kStdio ? nullptr : &output, args.compare ? &*args.compare : nullptr}) {
    if (path != nullptr) {
      refuseOverwrite(*path, run.inputs);
      refuseOverwrite(*path, thisInput);
    }
  }
  // The option that keeps an existing output, or null: outputs are
  // replaced. --skip-existing kept OUT if it was there; a --compare file
  // that is there fails the input before anything is written, so that the
  // result is never written without its comparison.
  const char* const keptBy = args.noClobber      ? "--no-clobber"
                             : args.skipExisting ? "--skip-existing"
                                                 : nullptr;
  if (keptBy != nullptr) {
    for (const std::string* path : {&output, args.compare ? &*args.compare : nullptr}) {
      if (path != nullptr && *path != kStdio) {
        refuseExisting(*path, keptBy);
      }
    }
  }
  FileReport stages;
  Reservation reservation(&run.budget);

  Clock::time_point start = Clock::now();
  // A PNG, PAM or PPM file is read as its rows are needed (and can be read
  // twice); other files and standard input are read whole first.
  std::string bytes;
  std::unique_ptr<ImageReader> reader = openImageFile(input, args.maxPixels);
  const bool fromFile = reader != nullptr;
  if (!fromFile) {
    bytes = readFileBytes(input);
    if (!run.upper && !run.lower) { // read twice: for the maps, then for the kernel
      bytes = sequentialJpeg(std::move(bytes), displayName(input), args.maxPixels);
    }
    reader = openImage(bytes, displayName(input), args.maxPixels);
  }
  const ImageInfo info = reader->info();
  if (info.bits > 8) {
    stages.warnings.push_back(quote(displayName(input)) + ": its " + std::to_string(info.bits) +
                              "-bit samples are written at 8 bits: the effect works on 8-bit "
                              "pixels.");
  }
  const bool turns = info.orientation >= 2 && info.orientation <= 8;
  const bool swaps = info.orientation >= 5 && info.orientation <= 8;
  const uint32_t width = swaps ? info.height : info.width;
  const uint32_t height = swaps ? info.width : info.height;
  const bool keepAlpha = info.hasAlpha && !args.opaque;
  stages.decode = secondsSince(start);

  // The result carries the photograph's metadata, the before/after picture
  // none.
  Metadata carried;
  EncodeOptions encode;
  const std::string jpegSettings = chooseJpegSettings(args, info, encode);
  if (format.qualityOptions) {
    stages.written = jpegSettings;
  }
  encode.lossless = args.lossless;
  encode.withAlpha = keepAlpha;
  encode.metadata = &carried;
  encode.warnings = &stages.warnings;
  encode.name = displayName(input);
  encode.pool = run.fileWorkers == 1 ? &run.pool : nullptr;
  EncodeOptions plain;
  plain.quality = args.quality;
  plain.subsampling = args.subsampling.value_or(Subsampling::S420);
  // Both files are written before either is renamed, so that the file is
  // finished, and counted, with all its outputs in place or none; standard
  // output gets the whole image once it is encoded.
  std::optional<OutputFile> result;
  std::optional<OutputFile> comparison;
  std::string standardOutput;
  const auto resultWriter = [&](uint32_t w, uint32_t h) {
    if (format.qualityOptions && encode.gray) {
      // One gray channel has no chroma to sample.
      stages.written = jpegSettings.substr(0, jpegSettings.find(", ")) + ", gray";
    }
    if (output == kStdio) {
      return createWriter(format, w, h, encode, [&](const void* data, size_t size) {
        standardOutput.append(static_cast<const char*>(data), size);
      });
    }
    result.emplace(output, keptBy);
    return createWriter(format, w, h, encode, [&file = *result](const void* data, size_t size) {
      file.write(data, size);
    });
  };
  const auto commit = [&] {
    if (result && comparison) {
      OutputFile::commitTogether({&*result, &*comparison}, &run.finished);
    } else if (result || comparison) {
      OutputFile::commitTogether({result ? &*result : &*comparison}, &run.finished);
    }
    if (output == kStdio) {
      writeStandardOutput(standardOutput);
    }
  };

  // The maps come from the maps given, from the picture read at a reduced
  // size (a JPEG) or from a first read of the file through its rows, built
  // while the first rows are decoded; the full image is needed all at once
  // only where the rows cannot stream: a turn, a comparison, a file with its
  // rows out of order, or maps that need every pixel of standard input.
  const bool given = run.upper || run.lower;
  const bool jpeg = !fromFile && readsAtReducedSize(bytes);
  // A file read twice costs a second decode, which for a PNG (a slow
  // decode) only a PNG output's slower encoding hides; a file of up to its
  // format's holdWholeUpTo pixels into another format is held whole
  // instead, for a PNG about 1.5 times as fast for 5 times the memory.
  const bool twice =
      fromFile && !given &&
      (info.format == &format || uint64_t{info.width} * info.height > info.format->holdWholeUpTo);
  const bool mapsAhead =
      given || twice || (!fromFile && (jpeg || kx::mapReduction(width, height, args.map) == 1));
  // Streamed, the output's metadata is written before the pixels are read:
  // all of it must come before them in the input, or come from a first
  // read.
  if (mapsAhead && !turns && !args.compare && reader->streams() &&
      (args.strip || reader->metadataFirst() || twice)) {
    // Held at once: the bands in flight and the one a first read fills, the
    // reduced picture the maps are counted on, a JPEG's bytes.
    const uint32_t reduce = kx::mapReduction(width, height, args.map);
    reservation.keep(uint64_t{bandRows(width, height)} * width * (kBandsInFlight + 1) +
                     uint64_t{width / reduce + 1} * (height / reduce + 1) + bytes.size() / 4);
    // A file read twice must give the same bytes both times: what the first
    // read saw, once it has read the whole file.
    std::atomic<bool> firstReadDone{false};
    uint32_t firstChecksum = 0;
    // What precedes the pixels, or all of it from a first read (taken only
    // once the maps are, then).
    const bool metadataFirst = reader->metadataFirst();
    Metadata metadata = reader->metadata();
    const auto changed = [&] {
      return ToolError(quote(input) + " changed while it was read (it is read twice, for the " +
                       "maps and for the result); nothing was written. Run kelto again once " +
                       "nothing is writing to it.");
    };
    // A read that fails on a file whose size or times have moved since it
    // was opened has met the change, not a damaged file.
    const std::optional<FileStamp> opened = fromFile ? stampOf(input) : std::nullopt;
    const auto explain = [&](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const ToolError&) {
        if (opened && stampOf(input) != opened) {
          throw changed();
        }
      } catch (...) {
      }
    };
    // On a thread of its own, or (where none can start) when first needed.
    std::future<BoundMaps> maps = std::async(std::launch::async | std::launch::deferred, [&] {
      BoundMaps bound;
      if (given) {
        bound = givenMaps(run, width, height);
      } else if (twice) {
        const std::unique_ptr<ImageReader> first = openImageFile(input, args.maxPixels);
        const ImageInfo& again = first ? first->info() : ImageInfo{};
        if (again.width != info.width || again.height != info.height ||
            again.hasAlpha != info.hasAlpha || !first->streams()) {
          throw changed();
        }
        try {
          bound = fromBuilt(streamedLevelMaps(*first, args.map, run.pool));
        } catch (...) {
          explain(std::current_exception());
          throw;
        }
        firstChecksum = first->checksum();
        if (!metadataFirst) {
          metadata = first->metadata();
        }
        firstReadDone = true;
        if (const FirstReadHook hook = firstReadHook) {
          hook(input);
        }
      } else {
        bound = fromBuilt(
            *reducedLevelMaps(bytes, displayName(input), info, args.maxPixels, args.map, run.pool));
      }
      applyScales(args, bound);
      return bound;
    });
    // Made at once where the metadata is known, after the first read where
    // it tells the rest.
    std::unique_ptr<ImageWriter> early;
    const auto makeWriter = [&] {
      if (early) {
        return std::move(early);
      }
      encode.gray = writesGray(run, info.gray, format, metadata.icc);
      carried = carriedMetadata(run, std::move(metadata), format, input, stages, encode.gray);
      return resultWriter(width, height);
    };
    if (!twice || metadataFirst) {
      early = makeWriter();
    }
    streamRows(run, *reader, maps, keepAlpha, makeWriter, stages, explain);
    // The second read saw other bytes than the first: the maps are not the
    // result's.
    if (firstReadDone && reader->checksum() != firstChecksum) {
      throw changed();
    }
    commit();
    return stages;
  }
  std::optional<BoundMaps> maps;
  start = Clock::now();
  if (given) {
    maps = givenMaps(run, width, height);
  } else if (jpeg) {
    maps = fromBuilt(
        *reducedLevelMaps(bytes, displayName(input), info, args.maxPixels, args.map, run.pool));
  }
  stages.maps = secondsSince(start);

  // The whole image, decoded straight into the memory the kernel runs on.
  start = Clock::now();
  RgbaImage turned;                 // a turned image, or one read out of order
  std::unique_ptr<uint8_t[]> whole; // or the rows as they come, not zeroed first
  kx::Image image;
  Metadata metadata;
  if (turns || !reader->streams()) {
    turned = readAll(*reader, &metadata); // its orientation now says 1
    image = wrapImage(turned);
  } else {
    whole.reset(new uint8_t[bufferBytes(width, height, 4)]);
    image = kx::Image::wrap(whole.get(), width, height);
    reader->read(image.row(0), image.stride(), height);
    reader->finish();
    metadata = reader->metadata();
  }
  stages.decode += secondsSince(start);

  start = Clock::now();
  if (!maps) {
    maps = fromBuilt(kx::buildLevelMaps(image, args.map, &run.pool));
  }
  applyScales(args, *maps);
  stages.maps += secondsSince(start);

  std::optional<RgbaImage> before;
  if (args.compare) {
    before = copyOf(image, info.hasAlpha);
  }
  start = Clock::now();
  std::vector<uint8_t> alpha;
  if (keepAlpha) {
    takeAlpha(image, alpha);
  }
  launchBand(run, *maps, image, 0, stages.change);
  if (keepAlpha) {
    putAlpha(image, alpha);
  }
  stages.kernel = secondsSince(start);
  maps.reset();

  start = Clock::now();
  // The before/after picture holds the input's pixels and the result's, both
  // in the input's colour space: it keeps the ICC profile, and nothing else.
  Metadata compared;
  if (!args.strip) {
    compared.icc = metadata.icc;
  }
  // Where the pixels were not gray after all, RGB.
  encode.gray = writesGray(run, info.gray, format, metadata.icc) &&
                allGray(image.row(0), image.stride(), width, height);
  carried = carriedMetadata(run, std::move(metadata), format, input, stages, encode.gray);
  {
    const std::unique_ptr<ImageWriter> writer = resultWriter(width, height);
    writer->write(image.row(0), image.stride(), height);
    writer->finish();
  }
  if (before) {
    const RgbaImage picture = sideBySide(*before, copyOf(image, keepAlpha), args.compareWidth);
    const ImageFormat& compareFormat = outputFormat(*args.compare);
    plain.withAlpha = picture.hasAlpha; // opaque
    plain.gray =
        writesGray(run, info.gray, compareFormat, compared.icc) &&
        allGray(picture.rgba.data(), size_t{picture.width} * 4, picture.width, picture.height);
    // What the profile meets in this format is told once, with the result's.
    const Metadata fitted =
        carriedMetadata(run, std::move(compared), compareFormat, input, stages, plain.gray);
    plain.metadata = &fitted;
    comparison.emplace(*args.compare, keptBy);
    const std::unique_ptr<ImageWriter> writer = createWriter(
        compareFormat, picture.width, picture.height, plain,
        [&file = *comparison](const void* data, size_t size) { file.write(data, size); });
    writer->write(picture.rgba.data(), size_t{picture.width} * 4, picture.height);
    writer->finish();
  }
  commit();
  stages.encode = secondsSince(start);
  return stages;
}

std::string outputIn(const std::string& folder, const std::string& input,
                     const std::optional<std::string>& format) {
  namespace fs = std::filesystem;
  fs::path name = fs::path(input).filename();
  if (format) {
    name.replace_extension("." + *format);
  }
  return (fs::path(folder) / name).string();
}

} // namespace

void setFirstReadHook(FirstReadHook hook) { firstReadHook = hook; }

// A map given with --upper or --lower, within the pixel limit; nothing when
// none is given.
static std::optional<FloatMap> readGivenMap(const std::optional<std::string>& path,
                                            uint64_t maxPixels) {
  return path ? std::optional<FloatMap>(readPfmFile(*path, maxPixels)) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> batchJobs(const ApplyArgs& args) {
  std::vector<std::pair<std::string, std::string>> jobs;
  std::set<std::string> seen;
  for (const std::string& input : args.inputs) {
    const std::string output = outputIn(*args.outDir, input, args.format);
    if (!seen.insert(output).second) {
      throw UsageError("two inputs would both be written to " + quote(output) +
                       "; give files with different names, or run them separately.");
    }
    jobs.emplace_back(input, output);
  }
  return jobs;
}

int runApply(const ApplyArgs& args, std::ostream& err, bool isTerminal) {
  // Every output is known before anything is read, and checked.
  std::vector<std::pair<std::string, std::string>> jobs;
  if (args.outDir) {
    jobs = batchJobs(args);
  }
  // The files read, which no output may be; standard input is none.
  std::vector<std::string> inputs;
  for (const std::string& input : args.inputs) {
    if (input != kStdio) {
      inputs.push_back(input);
    }
  }
  for (const auto& map : {args.upper, args.lower}) {
    if (map) {
      inputs.push_back(*map);
    }
  }
  if (!args.outDir) {
    if (args.output == kStdio) {
      if (::isatty(STDOUT_FILENO) != 0) {
        throw UsageError("will not write an image to a terminal; send standard output to a file "
                         "or a pipe.");
      }
    } else {
      refuseOverwrite(args.output, inputs);
    }
    outputFormat(args.output, args.format);
    if (args.compare) {
      refuseOverwrite(*args.compare, inputs);
      if (sameOutputFile(*args.compare, args.output)) {
        throw UsageError("--compare needs a file of its own, not OUT.");
      }
      outputFormat(*args.compare);
    }
    jobs.emplace_back(args.input, args.output);
  }

  const std::string modulePath = resolveModulePath(args.module);
  if (args.outDir) {
    // Made (with any missing parents) once the command line holds.
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::exists(*args.outDir, error) && !fs::is_directory(*args.outDir, error)) {
      throw ToolError("cannot write into " + quote(*args.outDir) + ": it is a file, not a folder.");
    }
    fs::create_directories(*args.outDir, error);
    if (!fs::is_directory(*args.outDir)) {
      throw ToolError("cannot create the folder " + quote(*args.outDir) + ": " +
                      (error ? error.message() : "it is not there after creating it") + ".");
    }
  }
  if (!args.quiet) {
    warnOutsideRanges(args, err);
    // A single OUT that does not take --quality, --subsampling or
    // --lossless refuses it on the command line; a batch of mixed formats
    // writes its other files without it.
    for (const EncodingOption& option : encodingOptionsGiven(args)) {
      const auto others =
          static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(), [&](const auto& job) {
            return !option.takes(outputFormat(job.second));
          }));
      if (others != 0) {
        err << "kelto: warning: " << option.name << " is for "
            << listFormats(Listing::Names, " or ", option.takes) << " outputs; " << others
            << " of the " << jobs.size() << " files are written in other formats, without it.\n";
      }
    }
  }
  std::optional<FloatMap> upper = readGivenMap(args.upper, args.maxPixels);
  std::optional<FloatMap> lower = readGivenMap(args.lower, args.maxPixels);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned workers = args.jobs != 0 ? args.jobs : std::min(cores, 8u);
  workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
  bool onePng = false;
  if (workers == 1 && jobs.size() == 1) {
    try {
      onePng = &outputFormat(jobs[0].second, args.format, args.outDir ? &jobs[0].first : nullptr) ==
               &formatNamed("png");
    } catch (const std::exception&) {
      // Refused where the file is processed, with the other refusals.
    }
  }
  Run run{args,
          inputs,
          std::move(upper),
          std::move(lower),
          loadModule(modulePath),
          {},
          kx::ThreadPool(kernelThreads(args.threads, cores, workers, onePng)),
          PixelBudget(args.maxPixels)};

  run.fileWorkers = workers;
  const bool batch = args.outDir.has_value();
  struct ClearStopReport {
    ~ClearStopReport() { setStopReport(nullptr, 0); }
  } const clearStopReport;
  if (batch) {
    setStopReport(&run.finished, jobs.size());
  }
  BatchOptions options;
  options.batch = batch;
  options.skipExisting = args.skipExisting;
  options.verbose = args.verbose;
  options.quiet = args.quiet;
  options.showBar = batch && isTerminal && !args.quiet;
  options.summary = batch && ((isTerminal && !args.quiet) || args.verbose);
  options.workers = workers;
  const size_t failed =
      runBatch(jobs, options, err, [&](const std::string& input, const std::string& output) {
        return processNamedFile(run, input, output);
      });
  return failed == 0 ? 0 : 1;
}

struct ApplySession::State {
  explicit State(const ApplyArgs& given)
      : args(given), run{args,
                         {},
                         readGivenMap(args.upper, args.maxPixels),
                         readGivenMap(args.lower, args.maxPixels),
                         loadModule(resolveModulePath(args.module)),
                         {},
                         kx::ThreadPool(args.threads),
                         PixelBudget(args.maxPixels)} {
    args.compare.reset();
    for (const auto& map : {args.upper, args.lower}) {
      if (map) {
        run.inputs.push_back(*map);
      }
    }
  }

  ApplyArgs args;
  Run run;
};

ApplySession::ApplySession(const ApplyArgs& args) : state_(std::make_unique<State>(args)) {}

ApplySession::~ApplySession() = default;

void ApplySession::applyFile(const std::string& input, const std::string& output) {
  // Files at once, as a batch's are.
  processNamedFile(state_->run, input, output);
}

int runMaps(const MapsArgs& args) {
  std::vector<std::string> inputs{args.input};
  std::vector<std::string> outputs;
  for (const auto& path : {args.upper, args.lower, args.preview}) {
    if (path) {
      refuseOverwrite(*path, inputs);
      outputs.push_back(*path);
    }
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (sameOutputFile(outputs[i], outputs[j])) {
        throw UsageError("--upper, --lower and --preview need three different files.");
      }
    }
  }
  const ImageFormat* previewFormat = nullptr;
  if (args.preview) {
    previewFormat = &outputFormat(*args.preview);
  }
  kx::ThreadPool pool(args.threads);
  std::optional<kx::LevelMaps> built;
  // A PNG, PAM or PPM file whose rows stream is read through once; another
  // read whole, a JPEG at its reduced size.
  if (const std::unique_ptr<ImageReader> rows = openImageFile(args.input, args.maxPixels);
      rows && rows->streams() && rows->info().orientation == 1) {
    built = streamedLevelMaps(*rows, args.map, pool);
  } else {
    const std::string bytes = readFileBytes(args.input);
    const std::unique_ptr<ImageReader> reader =
        openImage(bytes, displayName(args.input), args.maxPixels);
    built = readsAtReducedSize(bytes)
                ? reducedLevelMaps(bytes, displayName(args.input), reader->info(), args.maxPixels,
                                   args.map, pool)
                : std::nullopt;
    if (!built) {
      RgbaImage image = readAll(*reader);
      built = kx::buildLevelMaps(wrapImage(image), args.map, &pool);
    }
  }
  const FloatMap upper = toFloatMap(built->upper), lower = toFloatMap(built->lower);

  if (args.upper) {
    writePfmFile(*args.upper, upper);
  }
  if (args.lower) {
    writePfmFile(*args.lower, lower);
  }
  if (args.preview) {
    const RgbaImage picture = mapsPicture(upper, lower);
    writeImageFile(*args.preview, picture, *previewFormat, {});
  }
  return 0;
}

} // namespace kelto
