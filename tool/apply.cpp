#include "tool/apply.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.hpp"
#include "tool/codec.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/output.hpp"
#include "tool/pfm.hpp"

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

// The pixels of the images held at once, kept within --max-pixels: a file
// waits after reading its header until the others have made room.
class PixelBudget {
public:
  explicit PixelBudget(uint64_t limit) : available_(limit) {}

  void take(uint64_t pixels) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return pixels <= available_; });
    available_ -= pixels;
  }
  void give(uint64_t pixels) {
    {
      std::lock_guard lock(mutex_);
      available_ += pixels;
    }
    freed_.notify_all();
  }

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

  static void hook(void* context, uint64_t pixels) {
    auto* self = static_cast<Reservation*>(context);
    self->budget->take(pixels);
    self->pixels += pixels;
  }
  explicit Reservation(PixelBudget* b) : budget(b) { setPixelHook(&Reservation::hook, this); }
  ~Reservation() {
    setPixelHook(nullptr, nullptr);
    budget->give(pixels);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
};

struct Stages {
  double decode = 0, maps = 0, kernel = 0, encode = 0;
};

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
      line << ", " << rate << " files/s, "
           << static_cast<long>(std::ceil(static_cast<double>(total_ - done_) / rate)) << " s left";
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
};

ImageFormat outputFormat(const std::string& path) {
  const std::optional<ImageFormat> format = formatForPath(path);
  if (!format) {
    throw UsageError("cannot tell the format to write from the name " + quote(path) +
                     "; end it in .png, .jpg, .jpeg, .pam or .ppm.");
  }
  return *format;
}

// The maps for one image and the scales that go with them.
struct BoundMaps {
  kx::Map upper, lower;
  float xMult = 0, yMult = 0;
};

BoundMaps mapsFor(Run& run, RgbaImage& image) {
  const ApplyArgs& args = run.args;
  BoundMaps result;
  if (run.upper || run.lower) {
    // Both maps are sampled at the same position, so a missing one is made
    // flat at the size of the given one, and the default scales fit the
    // smaller extent of the two.
    const FloatMap& some = run.upper ? *run.upper : *run.lower;
    result.upper =
        run.upper ? toRuntimeMap(*run.upper) : flatMap(some.width, some.height, kFlatUpper);
    result.lower =
        run.lower ? toRuntimeMap(*run.lower) : flatMap(some.width, some.height, kFlatLower);
    const uint32_t mapWidth = std::min(result.upper.width(), result.lower.width());
    const uint32_t mapHeight = std::min(result.upper.height(), result.lower.height());
    result.xMult = kx::coveringMult(image.width, std::min(mapWidth, image.width));
    result.yMult = kx::coveringMult(image.height, std::min(mapHeight, image.height));
  } else {
    kx::LevelMaps built = kx::buildLevelMaps(wrapImage(image), args.map, &run.pool);
    result.upper = std::move(built.upper);
    result.lower = std::move(built.lower);
    result.xMult = built.xMult;
    result.yMult = built.yMult;
  }
  result.xMult = args.xMult.value_or(result.xMult);
  result.yMult = args.yMult.value_or(result.yMult);
  return result;
}

// Applies the effect to one file. Throws ToolError (or kx::Error) for this
// file alone.
Stages processFile(Run& run, const std::string& input, const std::string& output) {
  const ApplyArgs& args = run.args;
  const ImageFormat format = outputFormat(output);
  refuseOverwrite(output, run.inputs);
  if (args.compare) {
    refuseOverwrite(*args.compare, run.inputs);
  }
  Stages stages;
  Reservation reservation(&run.budget);

  Clock::time_point start = Clock::now();
  RgbaImage pixels = readImageFile(input, args.maxPixels);
  stages.decode = secondsSince(start);
  const uint32_t width = pixels.width, height = pixels.height;

  start = Clock::now();
  BoundMaps maps = mapsFor(run, pixels);
  stages.maps = secondsSince(start);

  kx::Image image = kx::Image::create(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(image.row(y), pixels.rgba.data() + size_t{y} * width * 4, size_t{width} * 4);
  }
  start = Clock::now();
  {
    std::lock_guard lock(run.moduleMutex);
    kx::Module& module = run.module;
    module.setFloat("strength", args.strength);
    module.setFloat("saturation", args.saturation);
    module.setFloat("xMult", maps.xMult);
    module.setFloat("yMult", maps.yMult);
    module.bind("luminocityO", maps.upper);
    module.bind("luminocityU", maps.lower);
    kx::LaunchOptions options;
    options.pool = &run.pool;
    module.launch(args.kernel, image, image, options); // in place: the kernels allow it
    module.bind("luminocityO", kx::Map());
    module.bind("luminocityU", kx::Map());
  }
  stages.kernel = secondsSince(start);
  maps = BoundMaps{};

  start = Clock::now();
  std::optional<RgbaImage> before;
  if (args.compare) {
    before = pixels;
  }
  // The module writes alpha 255; the input's alpha goes back unless
  // --opaque (or the format has none).
  const bool keepAlpha = pixels.hasAlpha && !args.opaque;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* to = pixels.rgba.data() + size_t{y} * width * 4;
    const uint8_t* from = image.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      to[4 * x + 0] = from[4 * x + 0];
      to[4 * x + 1] = from[4 * x + 1];
      to[4 * x + 2] = from[4 * x + 2];
      to[4 * x + 3] = keepAlpha ? to[4 * x + 3] : 255;
    }
  }
  image = kx::Image();
  EncodeOptions encode;
  encode.quality = args.quality;
  encode.withAlpha = keepAlpha;
  // Both files are written before either is renamed, so that the file is
  // finished, and counted, with all its outputs in place or none.
  std::optional<OutputFile> result;
  {
    const std::string bytes = encodeImage(pixels, format, encode);
    result.emplace(output);
    result->write(bytes.data(), bytes.size());
  }
  std::optional<OutputFile> comparison;
  if (before) {
    const RgbaImage picture = sideBySide(*before, pixels, args.compareWidth);
    const std::string bytes = encodeImage(picture, outputFormat(*args.compare), encode);
    comparison.emplace(*args.compare);
    comparison->write(bytes.data(), bytes.size());
  }
  if (comparison) {
    OutputFile::commitTogether({&*result, &*comparison}, &run.finished);
  } else {
    OutputFile::commitTogether({&*result}, &run.finished);
  }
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

RgbaImage resizeArea(const RgbaImage& image, uint32_t width, uint32_t height) {
  // Separable: columns first into doubles, then rows.
  struct Span {
    uint32_t first, last;
    std::vector<double> weights;
  };
  auto spans = [](uint32_t from, uint32_t to) {
    std::vector<Span> result(to);
    const double step = static_cast<double>(from) / to;
    for (uint32_t i = 0; i < to; ++i) {
      const double begin = i * step, end = (i + 1) * step;
      Span& span = result[i];
      span.first = static_cast<uint32_t>(begin);
      span.last = std::min(from - 1, static_cast<uint32_t>(std::ceil(end)) - 1);
      for (uint32_t s = span.first; s <= span.last; ++s) {
        const double cover = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
        span.weights.push_back(std::max(0.0, cover) / step);
      }
    }
    return result;
  };
  const std::vector<Span> columns = spans(image.width, width);
  const std::vector<Span> rows = spans(image.height, height);
  std::vector<double> across(size_t{width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.rgba.data() + size_t{y} * image.width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const Span& span = columns[x];
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (uint32_t s = span.first; s <= span.last; ++s) {
          sum += span.weights[s - span.first] * row[size_t{s} * 4 + c];
        }
        across[(size_t{y} * width + x) * 4 + c] = sum;
      }
    }
  }
  RgbaImage result;
  result.width = width;
  result.height = height;
  result.hasAlpha = image.hasAlpha;
  result.rgba.resize(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const Span& span = rows[y];
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (uint32_t s = span.first; s <= span.last; ++s) {
          sum += span.weights[s - span.first] * across[(size_t{s} * width + x) * 4 + c];
        }
        result.rgba[(size_t{y} * width + x) * 4 + c] =
            static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return result;
}

RgbaImage sideBySide(const RgbaImage& before, const RgbaImage& after, uint32_t width) {
  const uint32_t gap = std::max<uint32_t>(2, before.width / 100);
  RgbaImage picture;
  picture.width = before.width * 2 + gap;
  picture.height = before.height;
  picture.rgba.assign(size_t{picture.width} * picture.height * 4, 32);
  for (uint32_t y = 0; y < before.height; ++y) {
    uint8_t* row = picture.rgba.data() + size_t{y} * picture.width * 4;
    const size_t bytes = size_t{before.width} * 4;
    std::memcpy(row, before.rgba.data() + y * bytes, bytes);
    std::memcpy(row + (size_t{before.width} + gap) * 4, after.rgba.data() + y * bytes, bytes);
  }
  for (size_t i = 3; i < picture.rgba.size(); i += 4) {
    picture.rgba[i] = 255;
  }
  picture.hasAlpha = false;
  if (width != 0 && width < picture.width) {
    const auto height = static_cast<uint32_t>(std::max<uint64_t>(
        1, (uint64_t{picture.height} * width + picture.width / 2) / picture.width));
    picture = resizeArea(picture, width, height);
  }
  return picture;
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
  std::error_code error;
  if (!std::filesystem::is_directory(*args.outDir, error)) {
    throw ToolError("cannot write into " + quote(*args.outDir) +
                    ": it is not a folder; create it first.");
  }
  return jobs;
}

int runApply(const ApplyArgs& args, std::ostream& err, bool isTerminal) {
  // Every output is known before anything is read, and checked.
  std::vector<std::pair<std::string, std::string>> jobs;
  if (args.outDir) {
    jobs = batchJobs(args);
  }
  std::vector<std::string> inputs = args.inputs;
  for (const auto& map : {args.upper, args.lower}) {
    if (map) {
      inputs.push_back(*map);
    }
  }
  if (!args.outDir) {
    refuseOverwrite(args.output, inputs);
    outputFormat(args.output);
    if (args.compare) {
      refuseOverwrite(*args.compare, inputs);
      if (*args.compare == args.output) {
        throw UsageError("--compare needs a file of its own, not OUT.");
      }
      outputFormat(*args.compare);
    }
    jobs.emplace_back(args.input, args.output);
  }

  const std::string modulePath = resolveModulePath(args.module);
  std::optional<FloatMap> upper, lower;
  for (const auto& [given, map] : {std::pair{&args.upper, &upper}, {&args.lower, &lower}}) {
    if (*given) {
      *map = readPfmFile(**given);
    }
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned workers = args.jobs != 0 ? args.jobs : std::min(cores, 8u);
  workers = static_cast<unsigned>(std::min<size_t>(workers, jobs.size()));
  Run run{args,
          inputs,
          std::move(upper),
          std::move(lower),
          kx::Module::load(modulePath),
          {},
          kx::ThreadPool(args.threads),
          PixelBudget(args.maxPixels)};

  const bool batch = args.outDir.has_value();
  struct ClearStopReport {
    ~ClearStopReport() { setStopReport(nullptr, 0); }
  } const clearStopReport;
  if (batch) {
    setStopReport(&run.finished, jobs.size());
  }
  Progress progress(err, jobs.size(), batch && isTerminal);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      const auto& [input, output] = jobs[i];
      std::string failure;
      try {
        const Stages stages = processFile(run, input, output);
        if (args.verbose) {
          progress.say("kelto: wrote " + quote(output) + " from " + quote(input) + ": decode " +
                       formatSeconds(stages.decode) + ", maps " + formatSeconds(stages.maps) +
                       ", kernel " + formatSeconds(stages.kernel) + ", encode " +
                       formatSeconds(stages.encode) + ".");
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
  if (workers <= 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back(work);
    }
    for (std::thread& t : threads) {
      t.join();
    }
  }
  progress.finish();
  const size_t failed = progress.failed();
  if (batch && (isTerminal || args.verbose || failed > 0)) {
    std::ostringstream summary;
    summary.setf(std::ios::fixed);
    summary.precision(1);
    summary << "kelto: " << jobs.size() - failed << " of " << jobs.size() << " files done in "
            << progress.elapsed() << " s";
    if (failed > 0) {
      summary << "; " << failed << " failed (see above)";
    }
    err << summary.str() << ".\n";
  }
  return failed == 0 ? 0 : 1;
}

struct ApplySession::State {
  explicit State(const ApplyArgs& given)
      : args(given), run{args,
                         {},
                         readGivenMap(args.upper),
                         readGivenMap(args.lower),
                         kx::Module::load(resolveModulePath(args.module)),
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

  static std::optional<FloatMap> readGivenMap(const std::optional<std::string>& path) {
    return path ? std::optional<FloatMap>(readPfmFile(*path)) : std::nullopt;
  }

  ApplyArgs args;
  Run run;
  std::mutex mutex;
};

ApplySession::ApplySession(const ApplyArgs& args) : state_(std::make_unique<State>(args)) {}

ApplySession::~ApplySession() = default;

void ApplySession::applyFile(const std::string& input, const std::string& output) {
  std::lock_guard lock(state_->mutex);
  Run& run = state_->run;
  const size_t given = run.inputs.size();
  run.inputs.push_back(input);
  struct Forget {
    std::vector<std::string>& inputs;
    size_t size;
    ~Forget() { inputs.resize(size); }
  } const forget{run.inputs, given};
  processFile(run, input, output);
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
  std::sort(outputs.begin(), outputs.end());
  if (std::adjacent_find(outputs.begin(), outputs.end()) != outputs.end()) {
    throw UsageError("--upper, --lower and --preview need three different files.");
  }
  std::optional<ImageFormat> previewFormat;
  if (args.preview) {
    previewFormat = outputFormat(*args.preview);
  }
  RgbaImage image = readImageFile(args.input, args.maxPixels);
  kx::ThreadPool pool(args.threads);
  const kx::LevelMaps built = kx::buildLevelMaps(wrapImage(image), args.map, &pool);
  const FloatMap upper = toFloatMap(built.upper), lower = toFloatMap(built.lower);

  if (args.upper) {
    writePfmFile(*args.upper, upper);
  }
  if (args.lower) {
    writePfmFile(*args.lower, lower);
  }
  if (args.preview) {
    RgbaImage picture;
    const uint32_t gap = std::max<uint32_t>(2, upper.width / 100);
    picture.width = upper.width * 2 + gap;
    picture.height = upper.height;
    picture.rgba.assign(size_t{picture.width} * picture.height * 4, 255);
    for (uint32_t y = 0; y < picture.height; ++y) {
      for (uint32_t x = 0; x < picture.width; ++x) {
        uint8_t value = 32;
        if (x < upper.width) {
          value = static_cast<uint8_t>(std::lround(upper.at(x, y)));
        } else if (x >= upper.width + gap) {
          value = static_cast<uint8_t>(std::lround(lower.at(x - upper.width - gap, y)));
        }
        uint8_t* p = picture.rgba.data() + (size_t{y} * picture.width + x) * 4;
        p[0] = p[1] = p[2] = value;
      }
    }
    writeImageFile(*args.preview, picture, *previewFormat, {});
  }
  return 0;
}

} // namespace kelto
