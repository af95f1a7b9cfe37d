// The preview's one way into the apply pipeline: a look (preset, kernel,
// strength, colour, map blocks) turned into apply's own command line, and a
// photo held decoded whose result for a look is apply's, pixel for pixel,
// before it is scaled down to the window by the tool's area resize. Every
// call the preview makes into the reading, the maps, the kernel and the
// resize is in look_job.cpp.
#ifndef KELTO_TOOL_PREVIEW_LOOK_JOB_HPP
#define KELTO_TOOL_PREVIEW_LOOK_JOB_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/look.hpp"
#include "kx/support.hpp"
#include "tool/image.hpp"
#include "tool/options.hpp"

namespace kelto::preview {

// The settings the page changes. `preset` names one of kx::presets(); the
// other fields are the values used, equal to the preset's unless changed.
struct Look {
  std::string preset;
  std::string kernel;
  float strength = 0;
  float colour = 0;
  uint32_t blocks = kx::MapSettings{}.blocks;
  bool operator==(const Look&) const = default;
};

// The look of a preset as apply takes it with --preset alone.
Look presetLook(const kx::Preset& preset);

// The words of `kelto apply` after "apply" that give this look: --preset,
// then --kernel, --strength, --colour and --map-blocks where they differ
// from the preset's (the numbers written so that they read back as the same
// floats).
std::vector<std::string> lookWords(const Look& look);

// apply's arguments for `kelto apply <lookWords> [--no-clobber] IN OUT`,
// through the tool's own parser, with the module and the pixel limit of the
// preview. Throws UsageError where apply would refuse them.
ApplyArgs applyArgs(const Look& look, const std::string& input, const std::string& output,
                    const PreviewArgs& preview, bool noClobber);

// The command line a user types for the same file: words quoted for a POSIX
// shell where they need it.
std::string commandLine(const Look& look, const std::string& input, const std::string& output);

// A few figures of what a look does, counted on the pictures shown.
struct Figures {
  double detail = 0;        // mean local contrast of the result over the photo's (1: the same)
  double clippedBefore = 0; // per cent of pixels with a channel at 0 or 255
  double clippedAfter = 0;
  double shadowsBefore = 0; // per cent of pixels whose mean is below a tenth of the range
  double shadowsAfter = 0;
  double meanBefore = 0; // mean level, 0 to 255
  double meanAfter = 0;
};
Figures lookFigures(const RgbaImage& before, const RgbaImage& after);

// The size a width x height picture is shown at in a box of boxWidth x
// boxHeight pixels: scaled down to fit (never up), the aspect kept, at
// least 1 x 1.
std::pair<uint32_t, uint32_t> fitInBox(uint32_t width, uint32_t height, uint32_t boxWidth,
                                       uint32_t boxHeight);

// How long the parts of the last render took, in milliseconds.
struct RenderTimes {
  double decode = 0; // 0 unless the photo was decoded for it
  double maps = 0;   // 0 when the maps were kept from before
  double kernel = 0;
  double resize = 0;
};

// One photo of the command line. The header is read at once (a damaged or
// unknown file fails there); the pixels are decoded on first use and held,
// with the maps for each number of map blocks and the last full result,
// until unload(). Not thread-safe: the server renders one at a time.
class Photo {
public:
  // Throws ToolError.
  Photo(std::string path, uint64_t maxPixels);
  ~Photo();
  Photo(const Photo&) = delete;
  Photo& operator=(const Photo&) = delete;

  const std::string& path() const { return path_; }
  // The upright size.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool loaded() const { return original_.width != 0; }
  void unload();

  // apply's result for `args` (built by applyArgs for this photo), scaled
  // to width x height by the area resize. Throws ToolError, kx::Error.
  RgbaImage after(const ApplyArgs& args, uint32_t width, uint32_t height, kx::Module& module,
                  kx::ThreadPool& pool, RenderTimes& times);
  // The photo itself scaled the same way.
  RgbaImage before(uint32_t width, uint32_t height, kx::ThreadPool& pool);
  // width x height pixels at full size from (x, y) (inside the photo) of the
  // result, or of the photo itself when `args` is null.
  RgbaImage crop(const ApplyArgs* args, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                 kx::Module& module, kx::ThreadPool& pool, RenderTimes& times);

private:
  void load(kx::ThreadPool& pool, RenderTimes& times);
  const RgbaImage& fullResult(const ApplyArgs& args, kx::Module& module, kx::ThreadPool& pool,
                              RenderTimes& times);

  std::string path_;
  uint64_t maxPixels_;
  uint32_t width_ = 0, height_ = 0;
  std::string bytes_; // a JPEG's, as apply reads it (for its reduced read for the maps)
  RgbaImage original_;
  std::map<uint32_t, kx::LevelMaps> maps_; // by map blocks
  RgbaImage result_;
  std::optional<std::string> resultKey_; // the settings result_ holds
  std::optional<std::pair<uint32_t, uint32_t>> beforeSize_;
  RgbaImage beforeScaled_;
};

} // namespace kelto::preview

#endif
