// The apply and maps commands: photographs through the module, one file or
// a batch, with the level maps built from each photograph unless given.
#ifndef KELTO_TOOL_APPLY_HPP
#define KELTO_TOOL_APPLY_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/look.hpp"

#include "tool/batch.hpp"
#include "tool/codec.hpp"
#include "tool/image.hpp"
#include "tool/options.hpp"
#include "tool/picture.hpp"

namespace kelto {

// Runs apply. Failures of single files are reported on `err` as one line
// each ("kelto: ..."); a failure that stops everything (the module, a map,
// the output folder) is thrown as ToolError or UsageError. Returns 0 if
// every file was done, 1 if any failed. `isTerminal`: err is a terminal, so
// a batch shows a progress bar.
int runApply(const ApplyArgs& args, std::ostream& err, bool isTerminal);

// The files of a batch (--out-dir): each input with the output it is
// written to. Throws UsageError when two inputs would share an output.
std::vector<std::pair<std::string, std::string>> batchJobs(const ApplyArgs& args);

// One apply run kept open for files given one at a time: the module is
// loaded, the given maps read and the threads started once, then each
// applyFile() does what `kelto apply IN OUT` with the same options does, to
// the byte, and writes OUT the same way (whole or not at all). For engines
// that hand files to long-lived workers. The options' inputs, output,
// --out-dir and --compare are not used. Calls may come from several
// threads at once, as a batch's files do (its kernel launches take turns
// on the session's pool).
class ApplySession {
public:
  explicit ApplySession(const ApplyArgs& args);
  ~ApplySession();
  ApplySession(const ApplySession&) = delete;
  ApplySession& operator=(const ApplySession&) = delete;

  // Throws ToolError (or kx::Error) for this file; nothing is left at
  // `output` unless it is whole.
  void applyFile(const std::string& input, const std::string& output);

private:
  struct State;
  std::unique_ptr<State> state_;
};

using kx::mapReduction;

// The level maps of an image file (`full`: what its header says) built from the image read at
// kx::mapReduction's size (a JPEG decodes at 1/8 for a fraction of the cost),
// turned upright, for the upright picture's size; nothing when the format
// has no reduced read and a reduction is due (the maps then come from
// kx::buildLevelMaps or streamedLevelMaps). `maps` and `apply` build their
// maps this way, so that both give the same maps for a file. Throws
// ToolError.
std::optional<kx::LevelMaps> reducedLevelMaps(std::string_view bytes, const std::string& name,
                                              const ImageInfo& full, uint64_t maxPixels,
                                              const kx::MapSettings& settings,
                                              kx::ThreadPool& pool);

// The maps kx::buildLevelMaps gives for an upright picture, from a reader
// of it whose rows stream: every row read once, a band at a time, into its
// kx::MeanReduction, and finish(). Throws ToolError for a damaged file.
kx::LevelMaps streamedLevelMaps(ImageReader& reader, const kx::MapSettings& settings,
                                kx::ThreadPool& pool);

// Called, where set, with the file's name each time `apply` has read a
// file through for its maps and is about to read it again for the result
// (tests change the file there).
using FirstReadHook = void (*)(const std::string& path);
void setFirstReadHook(FirstReadHook hook);

// Runs maps. Throws ToolError.
int runMaps(const MapsArgs& args);

} // namespace kelto

#endif
