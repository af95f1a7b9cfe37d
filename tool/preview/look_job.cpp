/*
 * Turns a look, meaning a preset with the settings changed from it, into apply's arguments or a
 * command line to copy, and renders a photo with it for the preview. Photo reads just the size
 * when it is made and decodes on the first request. It then keeps the decoded picture, the level
 * maps by block count and the latest full-size result. after() and crop() both draw on that
 * result, so a new size or spot under the same look does not run the kernel again. unload() gives
 * the memory back, and the next request decodes afresh.
 */
#include "tool/preview/look_job.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/errors.hpp"
#include "tool/look.hpp"
#include "tool/picture.hpp"

namespace kelto::preview {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The shortest decimal text that strtof reads back as `value`.
std::string shortest(float value) {
  std::array<char, 32> text{};
  // to_chars writes no terminator, so the text ends at result.ptr. 32 characters are more than the
  // shortest form of a float can need.
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), result.ptr);
}

// A word as a POSIX shell reads it: as it is when it holds only characters
// that mean nothing to the shell, else in single quotes.
std::string shellWord(const std::string& word) {
  // An empty word is not plain: it must come out as a pair of quotes, or the shell would drop it.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-_./=:,+%@", c) != nullptr;
  });
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// What a result depends on beside the photo: the kernel's settings and the
// maps'.
std::string resultKey(const ApplyArgs& args) {
  std::ostringstream key;
  key << args.kernel;
  for (float value :
       {args.strength, args.neutralMultiple, args.saturation.value_or(-1.0f), args.map.scale}) {
    // The bits are written, not a rounded decimal, so two values that differ at all give different
    // keys: 1.0 becomes 1065353216. A saturation that was not given goes in as -1.
    key << ':' << std::bit_cast<uint32_t>(value);
  }
  key << ':' << args.map.blocks << (args.opaque ? ":o" : "");
  return key.str();
}

// The rectangle must lie inside the image, as nothing is checked here; crop() trims it first.
RgbaImage cropOf(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbaImage part;
  part.width = width;
  part.height = height;
  part.hasAlpha = image.hasAlpha;
  part.rgba.resize(bufferBytes(width, height, 4));
  for (uint32_t row = 0; row < height; ++row) {
    // Both offsets are in bytes. In an image 100 wide, with x = 10, y = 5 and row = 2, the copy
    // starts at (7 * 100 + 10) * 4 = 2840.
    std::memcpy(part.rgba.data() + size_t{row} * width * 4,
                image.rgba.data() + (size_t{y + row} * image.width + x) * 4, size_t{width} * 4);
  }
  return part;
}

} // namespace

// The starting point that lookWords() compares with. The block count comes from MapSettings'
// default, not from the preset.
Look presetLook(const kx::Preset& preset) {
  return Look{preset.name, preset.kernel, preset.strength, presetNeutralMultiple(preset),
              kx::MapSettings{}.blocks};
}

// Names the preset and then only what differs from it, so an untouched preset gives just two
// words. If the preset is not found, the comparison is with a default Look.
std::vector<std::string> lookWords(const Look& look) {
  std::vector<std::string> words{"--preset", look.preset};
  const kx::Preset* preset = kx::findPreset(look.preset);
  const Look base = preset != nullptr ? presetLook(*preset) : Look{};
  if (look.kernel != base.kernel) {
    words.insert(words.end(), {"--kernel", look.kernel});
  }
  // Compared by bits, so any change is written out, and shortest() makes sure that parsing the
  // text gives the same float back.
  if (std::bit_cast<uint32_t>(look.strength) != std::bit_cast<uint32_t>(base.strength)) {
    words.insert(words.end(), {"--strength", shortest(look.strength)});
  }
  if (std::bit_cast<uint32_t>(look.colour) != std::bit_cast<uint32_t>(base.colour)) {
    words.insert(words.end(), {"--colour", shortest(look.colour)});
  }
  if (look.blocks != base.blocks) {
    words.insert(words.end(), {"--map-blocks", std::to_string(look.blocks)});
  }
  return words;
}

// Builds the words of a command and runs them through the command line's own parser, so the
// preview gets the same defaults and checks as a typed command.
ApplyArgs applyArgs(const Look& look, const std::string& input, const std::string& output,
                    const PreviewArgs& preview, bool noClobber) {
  std::vector<std::string> words{"apply"};
  const std::vector<std::string> set = lookWords(look);
  words.insert(words.end(), set.begin(), set.end());
  if (preview.module) {
    words.insert(words.end(), {"--module", *preview.module});
  }
  if (preview.maxPixels != kMaxPixels) {
    words.insert(words.end(), {"--max-pixels", std::to_string(preview.maxPixels)});
  }
  if (noClobber) {
    words.emplace_back("--no-clobber");
  }
  // After "--" a file name that begins with '-' is not taken for an option.
  words.insert(words.end(), {"--", input, output});
  return parseCommandLine(words).apply;
}

std::string commandLine(const Look& look, const std::string& input, const std::string& output) {
  std::ostringstream line;
  line << "kelto apply";
  for (const std::string& word : lookWords(look)) {
    line << ' ' << shellWord(word);
  }
  // A file name that begins with '-' would be read as an option.
  for (const std::string& path : {input, output}) {
    line << ' ' << shellWord(!path.empty() && path.front() == '-' ? "./" + path : path);
  }
  return line.str();
}

// Counted on the pictures shown, in integers where it can be, so that the
// figures do not move with the order of the sums.
Figures lookFigures(const RgbaImage& before, const RgbaImage& after) {
  Figures figures;
  const auto count = [](const RgbaImage& image, double& clipped, double& shadows, double& mean,
                        double& contrast) {
    uint64_t clip = 0, dark = 0, sum = 0, steps = 0, pairs = 0;
    const uint32_t w = image.width, h = image.height;
    // Brightness is the plain sum of the three channels, 0 to 765, which keeps the totals below in
    // integers.
    const auto level = [&](uint32_t x, uint32_t y) {
      const uint8_t* p = image.rgba.data() + (size_t{y} * w + x) * 4;
      return uint32_t{p[0]} + p[1] + p[2];
    };
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = image.rgba.data() + (size_t{y} * w + x) * 4;
        const uint8_t low = std::min({p[0], p[1], p[2]});
        const uint8_t high = std::max({p[0], p[1], p[2]});
        // One channel at either end is enough: pure red (255, 0, 0) counts as clipped.
        clip += low == 0 || high == 255 ? 1 : 0;
        const uint32_t l = level(x, y);
        // True below a tenth of full brightness, without fractions: a sum of 76 gives 760 < 765
        // and counts, 77 gives 770 and does not.
        dark += l * 10 < 255 * 3 ? 1 : 0;
        sum += l;
        // Looking only right and down visits each pair of neighbours once. A 3 x 2 picture has 4
        // pairs across and 3 down, 7 in all.
        if (x + 1 < w) {
          steps += static_cast<uint64_t>(
              std::abs(static_cast<int>(l) - static_cast<int>(level(x + 1, y))));
          ++pairs;
        }
        if (y + 1 < h) {
          steps += static_cast<uint64_t>(
              std::abs(static_cast<int>(l) - static_cast<int>(level(x, y + 1))));
          ++pairs;
        }
      }
    }
    // At least 1, so an empty picture gives zeros and not a division by zero.
    const double pixels = std::max<double>(1, double(w) * h);
    clipped = 100.0 * static_cast<double>(clip) / pixels;
    shadows = 100.0 * static_cast<double>(dark) / pixels;
    mean = static_cast<double>(sum) / 3 / pixels;
    contrast = pairs == 0 ? 0 : static_cast<double>(steps) / static_cast<double>(pairs);
  };
  double contrastBefore = 0, contrastAfter = 0;
  count(before, figures.clippedBefore, figures.shadowsBefore, figures.meanBefore, contrastBefore);
  count(after, figures.clippedAfter, figures.shadowsAfter, figures.meanAfter, contrastAfter);
  // A ratio, so the scale of the steps cancels out. A picture that was flat before has nothing to
  // compare with and gets 1, meaning no change.
  figures.detail = contrastBefore > 0 ? contrastAfter / contrastBefore : 1;
  return figures;
}

std::pair<uint32_t, uint32_t> fitInBox(uint32_t width, uint32_t height, uint32_t boxWidth,
                                       uint32_t boxHeight) {
  // A picture that already fits keeps its size; nothing is enlarged.
  if (width <= boxWidth && height <= boxHeight) {
    return {width, height};
  }
  // The smaller of the two scales, in integers: width * boxHeight against
  // height * boxWidth.
  if (uint64_t{width} * boxHeight >= uint64_t{height} * boxWidth) {
    // Adding width / 2 rounds to nearest: 4000 x 3000 in a 1000 x 1000 box gives (3000000 + 2000)
    // / 4000 = 750. The clamp keeps a very thin picture at least 1 pixel high: 10000 x 1 in a box
    // 100 wide would otherwise round to 0. The box's sides must be at least 1.
    const uint64_t h = (uint64_t{height} * boxWidth + width / 2) / width;
    return {boxWidth, static_cast<uint32_t>(std::clamp<uint64_t>(h, 1, boxHeight))};
  }
  const uint64_t w = (uint64_t{width} * boxHeight + height / 2) / height;
  return {static_cast<uint32_t>(std::clamp<uint64_t>(w, 1, boxWidth)), boxHeight};
}

Photo::Photo(std::string path, uint64_t maxPixels) : path_(std::move(path)), maxPixels_(maxPixels) {
  // The header alone: the size, upright.
  std::unique_ptr<ImageReader> reader = openImageFile(path_, maxPixels_);
  std::string bytes;
  if (!reader) {
    bytes = readFileBytes(path_);
    reader = openImage(bytes, displayName(path_), maxPixels_);
  }
  const ImageInfo& info = reader->info();
  // Orientations 5 to 8 turn the picture a quarter, so the stored sides change places: 4000 x 3000
  // with orientation 6 is shown as 3000 x 4000.
  const bool swaps = info.orientation >= 5 && info.orientation <= 8;
  width_ = swaps ? info.height : info.width;
  height_ = swaps ? info.width : info.height;
}

Photo::~Photo() = default;

// width_ and height_ stay, since load() checks the file against them. The keys must go together
// with the pictures they describe, or fullResult() and before() would hand out the emptied ones as
// if current. References from fullResult() no longer show a picture after this.
void Photo::unload() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  original_ = {};
  result_ = {};
  maps_.clear();
  resultKey_.reset();
  beforeSize_.reset();
  beforeScaled_ = {};
}

void Photo::load(kx::ThreadPool& pool, RenderTimes& times) {
  (void)pool;
  if (loaded()) {
    return;
  }
  const Clock::time_point start = Clock::now();
  // Read as apply reads it: a PNG, PAM or PPM through its rows; other
  // files whole, a progressive JPEG made sequential for the maps' reduced
  // read.
  std::unique_ptr<ImageReader> reader = openImageFile(path_, maxPixels_);
  std::string bytes;
  if (!reader) {
    bytes = sequentialJpeg(readFileBytes(path_), displayName(path_), maxPixels_);
    reader = openImage(bytes, displayName(path_), maxPixels_);
  }
  RgbaImage image = readAll(*reader);
  // Sizes already worked out from the first read would no longer fit the picture. The throw comes
  // before any member is changed, so the photo stays unloaded.
  if (image.width != width_ || image.height != height_) {
    throw ToolError(quote(path_) + " changed since the preview started (it is now " +
                    std::to_string(image.width) + " x " + std::to_string(image.height) +
                    "); start the preview again.");
  }
  original_ = std::move(image);
  // The file's bytes are worth their memory only where the maps can be read from them at reduced
  // size. fullResult() takes an empty bytes_ to mean that they cannot.
  if (readsAtReducedSize(bytes)) {
    bytes_ = std::move(bytes);
  }
  times.decode = millisecondsSince(start);
}

const RgbaImage& Photo::fullResult(const ApplyArgs& args, kx::Module& module, kx::ThreadPool& pool,
                                   RenderTimes& times) {
  load(pool, times);
  const std::string key = resultKey(args);
  // An empty resultKey_ equals no key, so nothing is reused before the first render or after a
  // failed one.
  if (resultKey_ == key) {
    return result_;
  }
  Clock::time_point start = Clock::now();
  // Building maps is separate from running the kernel, so a change of strength or kernel finds
  // them here; only a new block count builds more.
  auto found = maps_.find(args.map.blocks);
  if (found == maps_.end()) {
    // The maps apply builds: from a JPEG's reduced read, else from the
    // whole picture.
    std::optional<kx::LevelMaps> built;
    if (!bytes_.empty()) {
      const ImageInfo full = openImage(bytes_, displayName(path_), maxPixels_)->info();
      built = reducedLevelMaps(bytes_, displayName(path_), full, maxPixels_, args.map, pool);
    }
    // Also reached when the reduced read gave no maps.
    if (!built) {
      built = kx::buildLevelMaps(wrapImage(original_), args.map, &pool);
    }
    found = maps_.emplace(args.map.blocks, std::move(*built)).first;
    times.maps = millisecondsSince(start);
  }
  const kx::LevelMaps& maps = found->second;
  const float saturation = kernelSaturation(
      kelto::Look{args.kernel, args.strength, args.saturation, args.neutralMultiple}, maps.upper,
      maps.lower);
  start = Clock::now();
  // Cleared before result_ is touched: if anything below throws, a half-written picture must not
  // pass for the finished one. The key is set again only at the end.
  resultKey_.reset();
  // The buffer is used again from look to look and allocated only when its size does not match.
  if (result_.width != original_.width || result_.height != original_.height) {
    result_ = {};
    result_.width = original_.width;
    result_.height = original_.height;
    result_.rgba.resize(bufferBytes(result_.width, result_.height, 4));
  }
  const bool keepAlpha = original_.hasAlpha && !args.opaque;
  result_.hasAlpha = keepAlpha;
  module.setFloat("strength", args.strength);
  module.setFloat("saturation", saturation);
  // Multipliers given in the arguments win over those that came with the maps.
  module.setFloat("xMult", args.xMult.value_or(maps.xMult));
  module.setFloat("yMult", args.yMult.value_or(maps.yMult));
  module.bind("luminocityO", maps.upper);
  module.bind("luminocityU", maps.lower);
  kx::LaunchOptions options;
  options.pool = &pool;
  kx::Image in = wrapImage(original_);
  kx::Image out = wrapImage(result_);
  try {
    module.launch(args.kernel, in, out, options);
  } catch (...) {
    // The module belongs to the caller and goes on after this call, so this photo's maps are
    // unbound on failure just as they are after a normal launch.
    module.bind("luminocityO", kx::Map());
    module.bind("luminocityU", kx::Map());
    throw;
  }
  module.bind("luminocityO", kx::Map());
  module.bind("luminocityU", kx::Map());
  // Alpha is every fourth byte from index 3. It is copied from the original over whatever the
  // kernel left there, so a look changes colour only.
  if (keepAlpha) {
    for (size_t i = 3; i < result_.rgba.size(); i += 4) {
      result_.rgba[i] = original_.rgba[i];
    }
  }
  times.kernel = millisecondsSince(start);
  resultKey_ = key;
  return result_;
}

// The look is applied at full size and the result scaled down afterwards, so the preview shows the
// full-size rendering, and other sizes can be made from the same result.
RgbaImage Photo::after(const ApplyArgs& args, uint32_t width, uint32_t height, kx::Module& module,
                       kx::ThreadPool& pool, RenderTimes& times) {
  const RgbaImage& full = fullResult(args, module, pool, times);
  const Clock::time_point start = Clock::now();
  RgbaImage scaled =
      width == full.width && height == full.height ? full : resizeArea(full, width, height, &pool);
  times.resize = millisecondsSince(start);
  return scaled;
}

RgbaImage Photo::before(uint32_t width, uint32_t height, kx::ThreadPool& pool) {
  RenderTimes times;
  load(pool, times);
  // One scaled copy is kept, for the size last asked for; another size replaces it.
  if (beforeSize_ != std::pair(width, height)) {
    beforeScaled_ = width == original_.width && height == original_.height
                        ? original_
                        : resizeArea(original_, width, height, &pool);
    beforeSize_ = std::pair(width, height);
  }
  return beforeScaled_;
}

RgbaImage Photo::crop(const ApplyArgs* args, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height, kx::Module& module, kx::ThreadPool& pool,
                      RenderTimes& times) {
  load(pool, times);
  // Without args the spot is cut from the original, for showing it untouched.
  const RgbaImage& from = args != nullptr ? fullResult(*args, module, pool, times) : original_;
  // The inner min keeps the unsigned subtraction from wrapping. In a photo 100 wide, x = 90 with
  // width 50 leaves 10, and x = 120 leaves 0, which is refused below.
  width = std::min(width, from.width - std::min(x, from.width));
  height = std::min(height, from.height - std::min(y, from.height));
  if (width == 0 || height == 0) {
    throw ToolError("the spot to show lies outside the photo.");
  }
  return cropOf(from, x, y, width, height);
}

} // namespace kelto::preview
