/*
 * Puts a C interface over the tool's C++ pipeline, reporting each failure as status 1 with a
 * sentence kept per thread. Work that can throw runs inside guarded, so exceptions end there as
 * text in lastError. Planning and opening a session share parseWords; a plan then holds batchJobs'
 * pairs and a resolved description of the options, while a session keeps one ApplySession for
 * later files. keltoFilesApplyFile instead runs the whole command through runKelto and sorts its
 * printed lines into error or warnings. Plans, sessions and pictures are allocated here, and the
 * caller gives them back to the matching Free or Close function.
 */
#include "tool/files_api.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kx/support.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/formats/format.hpp"
#include "tool/metadata.hpp"
#include "tool/options.hpp"

struct kelto_files {
  explicit kelto_files(const kelto::ApplyArgs& args) : session(args) {}
  kelto::ApplySession session;
};

namespace {

thread_local std::string lastError;
// Filled by keltoFilesApplyFile and keltoFilesWrite, which both clear it first; keltoFilesApply
// leaves it as it was.
thread_local std::string lastWarnings;

// Runs `action`, turning whatever it throws into this thread's message.
template <class Action> int guarded(Action&& action) {
  // Clearing first means a successful call leaves an empty message. The null checks that run
  // before guarded set lastError themselves.
  lastError.clear();
  try {
    action();
    // The handlers below go from the narrowest type to the widest: bad_alloc is itself a
    // std::exception, so it would never be reached if it came second.
    return 0;
  } catch (const std::bad_alloc&) {
    lastError = "there is not enough memory.";
  } catch (const std::exception& e) {
    lastError = e.what();
  } catch (...) {
    // Catches thrown values that are not std::exception, since nothing may unwind into a C or
    // ctypes caller.
    lastError = "an unexpected failure.";
  }
  return 1;
}

// "apply" and the caller's words.
std::vector<std::string> applyWords(int argc, const char* const* argv) {
  // No words with a null argv is accepted and gives just "apply"; a null argv with a positive
  // count is refused before the loop reads it.
  if (argc < 0 || (argc > 0 && argv == nullptr)) {
    throw kelto::UsageError("the list of words is missing.");
  }
  std::vector<std::string> words{"apply"};
  for (int i = 0; i < argc; ++i) {
    // The number counts the caller's words from 0, without "apply": a null in argv[1] is reported
    // as word 1.
    if (argv[i] == nullptr) {
      throw kelto::UsageError("word " + std::to_string(i) + " is null.");
    }
    words.emplace_back(argv[i]);
  }
  return words;
}

// The words as `kelto apply` reads them.
kelto::CommandLine parseWords(int argc, const char* const* argv,
                              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> words = applyWords(argc, argv);
  // The extra words go after the caller's, so a "--" among them cannot change how the caller's
  // options are read.
  words.insert(words.end(), extra.begin(), extra.end());
  kelto::CommandLine line = kelto::parseCommandLine(words);
  if (line.command != kelto::Command::Apply) {
    throw kelto::UsageError("these words do not make an apply command.");
  }
  if (!line.apply.outDir) {
    throw kelto::UsageError("a batch needs --out-dir DIR.");
  }
  return line;
}

// A float as its exact hexadecimal form, so that every spelling of one
// value reads alike.
std::string exact(float value) {
  // Widening a float to double is exact, so 0.5 and 5e-1 give the same text, while two different
  // values never share one. The longest finite result is about 24 characters, well within the
  // buffer.
  char text[48];
  std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
  return text;
}

// A path as the absolute path it names, its links resolved as far as it
// exists (a folder not yet made ends in its given components, normalised).
std::string absolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  // The error_code overloads report filesystem failures here instead of throwing, and the path is
  // then used as it was given.
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) {
    return path;
  }
  // A trailing slash leaves an empty last component, so /a/out/ becomes /a/out. The root is its
  // own parent and stays as it is.
  if (!resolved.has_filename() && resolved.has_parent_path()) {
    resolved = resolved.parent_path(); // "out/" as "out"
  }
  return resolved.string();
}

// A file read for every output (a level map, the module): its absolute path
// and the size and modification time it has now.
std::string fileIdentity(const std::string& path) {
  std::string text = absolutePath(path);
  struct stat info {};
  // A file that cannot be examined adds its path alone, so the text changes once the file appears.
  if (::stat(path.c_str(), &info) == 0) {
    // Seconds are widened before scaling: 2 s and 5 ns become 2000000005.
    const long long nanoseconds =
        static_cast<long long>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    text.append(" ").append(std::to_string(info.st_size));
    text.append(" ").append(std::to_string(nanoseconds));
  }
  return text;
}

// What decides a batch's output bytes, resolved: the tool's and the map
// method's versions, the look's values (a preset's as the values it gives,
// numbers exactly), the encoding, the folder and the files every output
// reads, one per line. Every spelling of one batch gives one text; options
// that change no byte (threads, jobs, progress, --no-clobber) are left out.
std::string resolvedOptions(const kelto::ApplyArgs& a) {
  // The labels and their order are part of the result: changing either changes the text for every
  // batch, and with it any digest a caller has recorded.
  std::string text = "kelto " + std::string(KX_VERSION) + "\n";
  text += "map-method " + std::to_string(kx::mapMethodVersion()) + "\n";
  text += "kernel " + a.kernel + "\nstrength " + exact(a.strength) + "\n";
  // Only the setting in force is written: once a saturation is given, the neutral multiple does
  // not affect the text.
  text += a.saturation ? "saturation " + exact(*a.saturation) + "\n"
                       : "neutral-multiple " + exact(a.neutralMultiple) + "\n";
  text += "x-mult " + (a.xMult ? exact(*a.xMult) : std::string("fitted")) + "\n";
  text += "y-mult " + (a.yMult ? exact(*a.yMult) : std::string("fitted")) + "\n";
  text += "upper " + (a.upper ? fileIdentity(*a.upper) : std::string("built")) + "\n";
  text += "lower " + (a.lower ? fileIdentity(*a.lower) : std::string("built")) + "\n";
  text += "map " + exact(a.map.scale) + " " + std::to_string(a.map.blocks) + " " +
          exact(a.map.lowPercent) + " " + exact(a.map.highPercent) + " " + exact(a.map.maxGain) +
          "\n";
  std::string module;
  // A module that cannot be resolved must not stop the planning, so the text falls back to the
  // name given, or "default".
  try {
    module = fileIdentity(kelto::resolveModulePath(a.module));
  } catch (const std::exception&) {
    module = a.module.value_or("default"); // the session fails on it with the reason
  }
  text += "module " + module + "\n";
  // Without an explicit quality the line says "input", whatever number a.quality holds.
  text += "quality " + (a.qualityGiven ? std::to_string(a.quality) : std::string("input")) + "\n";
  text += "subsampling " +
          std::string(a.subsampling ? kelto::subsamplingName(*a.subsampling) : "input") + "\n";
  text += "opaque " + std::to_string(a.opaque) + "\nstrip " + std::to_string(a.strip) + "\n";
  text += "format " + a.format.value_or("by-name") + "\n";
  text += "out-dir " + absolutePath(a.outDir.value_or(".")) + "\n";
  return text;
}

} // namespace

// Nothing changes a plan after keltoFilesPlan hands it out, so the pointers its accessors return
// stay valid until keltoFilesPlanFree.
struct kelto_files_plan {
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<size_t> words;
  std::string options;
};

extern "C" int keltoFilesPlan(int argc, const char* const* argv, kelto_files_plan** plan) {
  if (plan == nullptr) {
    lastError = "the plan pointer is null.";
    return 1;
  }
  *plan = nullptr;
  return guarded([&] {
    const kelto::CommandLine line = parseWords(argc, argv);
    // The unique_ptr owns the plan until the last step that can throw has passed, so a failure
    // frees it and leaves *plan null.
    auto made = std::make_unique<kelto_files_plan>();
    made->jobs = kelto::batchJobs(line.apply);
    made->words = line.fileWords;
    made->options = resolvedOptions(line.apply);
    *plan = made.release();
  });
}

extern "C" unsigned long keltoFilesPlanCount(const kelto_files_plan* plan) {
  return plan == nullptr ? 0 : plan->jobs.size();
}

// An index past the end gives null and leaves lastError alone, as it does for
// keltoFilesPlanOutput.
extern "C" const char* keltoFilesPlanInput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].first.c_str();
}

extern "C" const char* keltoFilesPlanOutput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].second.c_str();
}

extern "C" unsigned long keltoFilesPlanWord(const kelto_files_plan* plan, unsigned long i) {
  // 0 is also the answer for a null plan or an index out of range, so callers should bound i by
  // keltoFilesPlanCount.
  return plan == nullptr || i >= plan->words.size() ? 0 : plan->words[i];
}

extern "C" const char* keltoFilesPlanOptions(const kelto_files_plan* plan) {
  return plan == nullptr ? nullptr : plan->options.c_str();
}

extern "C" void keltoFilesPlanFree(kelto_files_plan* plan) { delete plan; }

extern "C" int keltoFilesOpen(int argc, const char* const* argv, kelto_files** session) {
  if (session == nullptr) {
    lastError = "the session pointer is null.";
    return 1;
  }
  *session = nullptr;
  return guarded([&] {
    // One stand-in input makes the words a whole batch; the session is
    // given each file itself.
    const kelto::CommandLine line = parseWords(argc, argv, {"--", "session-input"});
    // The appended "session-input" counts as one, so a caller who also names a.jpg arrives at two
    // inputs and is refused.
    if (line.apply.inputs.size() != 1) {
      throw kelto::UsageError("a session's words name no input files; each file is given to "
                              "it on its own.");
    }
    *session = new kelto_files(line.apply);
  });
}

extern "C" int keltoFilesApply(kelto_files* session, const char* input, const char* output) {
  if (session == nullptr || input == nullptr || output == nullptr) {
    lastError = "the session, the input and the output must all be given.";
    return 1;
  }
  // The output path is handed on as the caller gave it; nothing here derives it from the session's
  // --out-dir.
  return guarded([&] { session->session.applyFile(input, output); });
}

// No other thread may still be inside keltoFilesApply with this session when it is deleted.
extern "C" void keltoFilesClose(kelto_files* session) { delete session; }

// Points into this thread's string, so copy the text before making another call on the same
// thread.
extern "C" const char* keltoFilesLastError(void) { return lastError.c_str(); }

extern "C" const char* keltoFilesLastWarnings(void) { return lastWarnings.c_str(); }

extern "C" int keltoFilesApplyFile(int argc, const char* const* argv) {
  lastWarnings.clear();
  return guarded([&] {
    const std::vector<std::string> words = applyWords(argc, argv);
    // Both streams are captured, so what runKelto writes to them does not reach the host program's
    // own output; the text in out is discarded.
    std::ostringstream out, err;
    const int status = kelto::runKelto(words, out, err);
    // The tool's lines, "kelto: " dropped: its error (the last line) or its
    // warnings.
    std::string lines;
    std::istringstream told(err.str());
    for (std::string line; std::getline(told, line);) {
      // rfind from position 0 tests the start of the line only, and 7 is the prefix's length:
      // "kelto: low memory" becomes "low memory", and other lines pass unchanged.
      lines += (line.rfind("kelto: ", 0) == 0 ? line.substr(7) : line) + "\n";
    }
    // A failing status is turned into an exception so that guarded records it. The message holds
    // all the lines told, minus the final newline, and lastWarnings stays empty.
    if (status != 0) {
      throw kelto::ToolError(lines.empty() ? "kelto apply failed."
                                           : lines.substr(0, lines.size() - 1));
    }
    lastWarnings = lines;
  });
}

struct kelto_picture {
  uint32_t width = 0, height = 0, channels = 4;
  std::vector<uint8_t> pixels;
  kelto::Metadata metadata;
  int orientation = 1;
};

extern "C" int keltoFilesRead(const char* path, kelto_picture** picture) {
  if (picture == nullptr || path == nullptr) {
    lastError = "the path and the picture pointer must both be given.";
    return 1;
  }
  *picture = nullptr;
  return guarded([&] {
    const std::string bytes = kelto::readFileBytes(path);
    const std::unique_ptr<kelto::ImageReader> reader =
        kelto::openImage(bytes, kelto::displayName(path));
    auto made = std::make_unique<kelto_picture>();
    made->orientation = reader->info().orientation;
    kelto::RgbaImage image = kelto::readAll(*reader, &made->metadata);
    // Sizes come from the decoded image rather than reader->info(), so they match the rows in
    // pixels even where a turn has swapped the sides.
    made->width = image.width;
    made->height = image.height;
    // Alpha is tested before gray, so a gray image with alpha is given as 4 channels.
    made->channels = image.hasAlpha ? 4 : image.gray ? 1 : 3;
    if (made->channels == 4) {
      made->pixels = std::move(image.rgba);
    } else {
      // Widened before multiplying: 70000 x 70000 is 4.9 billion pixels, more than 32 bits hold.
      const size_t count = size_t{image.width} * image.height;
      made->pixels.resize(count * made->channels);
      for (size_t i = 0; i < count; ++i) {
        // Keeps the leading 1 or 3 bytes of each RGBA pixel; for gray this relies on red, green
        // and blue being equal.
        std::memcpy(&made->pixels[i * made->channels], &image.rgba[i * 4], made->channels);
      }
    }
    *picture = made.release();
  });
}

extern "C" uint32_t keltoPictureWidth(const kelto_picture* p) { return p ? p->width : 0; }
extern "C" uint32_t keltoPictureHeight(const kelto_picture* p) { return p ? p->height : 0; }
extern "C" uint32_t keltoPictureChannels(const kelto_picture* p) { return p ? p->channels : 0; }
extern "C" const uint8_t* keltoPicturePixels(const kelto_picture* p) {
  return p ? p->pixels.data() : nullptr;
}
extern "C" int keltoPictureOrientation(const kelto_picture* p) { return p ? p->orientation : 0; }

namespace {

// An empty item of a real picture still has a size of 0, while a null picture also gives a null
// pointer. The bytes may include zeros, so read them by size and not as a C string.
const char* itemOf(const std::string* item, size_t* size) {
  if (size != nullptr) {
    *size = item ? item->size() : 0;
  }
  return item ? item->data() : nullptr;
}

} // namespace

extern "C" const char* keltoPictureIcc(const kelto_picture* p, size_t* size) {
  return itemOf(p ? &p->metadata.icc : nullptr, size);
}
extern "C" const char* keltoPictureExif(const kelto_picture* p, size_t* size) {
  return itemOf(p ? &p->metadata.exif : nullptr, size);
}
extern "C" const char* keltoPictureXmp(const kelto_picture* p, size_t* size) {
  return itemOf(p ? &p->metadata.xmp : nullptr, size);
}
extern "C" void keltoPictureFree(kelto_picture* picture) { delete picture; }

extern "C" int keltoFilesWrite(const char* path, const uint8_t* pixels, uint32_t width,
                               uint32_t height, size_t strideBytes, uint32_t channels,
                               const kelto_files_metadata* metadata, int quality) {
  // Cleared ahead of the null check, so a refused call does not show an earlier call's warnings.
  lastWarnings.clear();
  if (path == nullptr || pixels == nullptr) {
    lastError = "the path and the pixels must both be given.";
    return 1;
  }
  return guarded([&] {
    const std::string name = kelto::displayName(path);
    if (channels != 1 && channels != 3 && channels != 4) {
      throw kelto::UsageError("cannot write " + name +
                              ": pixels have 1 (gray), 3 (RGB) or 4 "
                              "(RGBA) bytes, not " +
                              std::to_string(channels) + ".");
    }
    if (quality < 0 || quality > 100) {
      throw kelto::UsageError("cannot write " + name +
                              ": the JPEG quality must be 1 to 100 (0 "
                              "for the default), not " +
                              std::to_string(quality) + ".");
    }
    const kelto::ImageFormat& format = kelto::formatToWrite(path);
    kelto::checkImageSize(name, width, height, kelto::kMaxPixels);
    const size_t row = size_t{width} * channels;
    const size_t stride = strideBytes == 0 ? row : strideBytes;
    // For 100 RGB pixels a row is 300 bytes: a stride of 0 means 300, 304 skips 4 padding bytes,
    // and 299 is refused because rows would overlap.
    if (stride < row) {
      throw kelto::UsageError("cannot write " + name + ": its rows are " + std::to_string(stride) +
                              " bytes apart, fewer than a row's " + std::to_string(row) + ".");
    }
    kelto::RgbaImage image;
    image.width = width;
    image.height = height;
    image.hasAlpha = channels == 4;
    image.gray = channels == 1;
    image.rgba.resize(kelto::bufferBytes(width, height, 4));
    // The image buffer is RGBA whatever the input: a gray byte of 90 becomes 90, 90, 90, 255. The
    // hasAlpha and gray flags record what the caller really gave.
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* in = pixels + y * stride;
      uint8_t* out = &image.rgba[size_t{y} * width * 4];
      for (uint32_t x = 0; x < width; ++x, in += channels, out += 4) {
        out[0] = in[0];
        out[1] = in[channels == 1 ? 0 : 1];
        out[2] = in[channels == 1 ? 0 : 2];
        out[3] = channels == 4 ? in[3] : 255;
      }
    }
    kelto::Metadata given;
    if (metadata != nullptr) {
      // Copies the bytes, zeros included, so the caller's buffers are needed only during the call.
      // Null data counts as an empty item whatever its size says.
      const auto take = [](const char* data, size_t size) {
        return data == nullptr ? std::string() : std::string(data, size);
      };
      given.icc = take(metadata->icc, metadata->iccSize);
      given.exif = take(metadata->exif, metadata->exifSize);
      given.xmp = take(metadata->xmp, metadata->xmpSize);
    }
    std::vector<std::string> warnings;
    const kelto::Metadata carried =
        kelto::fitMetadata(std::move(given), format, name, warnings, image.gray);
    kelto::EncodeOptions options;
    // With 0 the field is left untouched, which keeps EncodeOptions' own default.
    if (quality != 0) {
      options.quality = quality;
    }
    options.withAlpha = image.hasAlpha;
    options.gray = image.gray;
    // The options hold only a pointer to carried, so it has to outlive writeImageFile.
    options.metadata = &carried;
    options.warnings = &warnings;
    options.name = name;
    kelto::writeImageFile(path, image, format, options);
    // Reached only when the write did not throw, so a failed call leaves an error and no warnings.
    for (const std::string& warning : warnings) {
      lastWarnings += warning + "\n";
    }
  });
}
