/*
 * Serves the preview page and its small JSON and binary API on the loopback address, and writes a
 * photo out when the page asks. A request first passes one gate that checks its host, origin and
 * key; then a handler reads its parameters into a Look, turns that into apply's arguments and lets
 * a Photo render them, or runs apply itself for a save. Renders, crops and saves share one module,
 * one pool and a short list of decoded photos, all used under one mutex. The constructor opens the
 * photos, loads the module and binds the port, so that the address is known before serve() blocks.
 * A watcher thread ends serve() on a signal, on a stop request or after too long without a
 * request.
 */
#include "tool/preview/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <httplib.h>

#include "kx/look.hpp"
#include "tool/apply.hpp"
#include "tool/codec.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/look.hpp"
#include "tool/output.hpp"
#include "tool/preview/look_job.hpp"
#include "tool/preview/page_files.hpp"

// POSIX has the program declare this itself; it hands the browser's launcher the same environment
// as this process.
extern char** environ;

namespace kelto::preview {
namespace {

using Clock = std::chrono::steady_clock;

// The largest picture the page asks for, on each side, and the largest
// spot shown at 100%.
constexpr uint32_t kMaxView = 8192;
// At four bytes a pixel the largest spot comes to 4096 x 4096 x 4 bytes, 64 MiB in one answer.
constexpr uint32_t kMaxCrop = 4096;
// No request carries a body but Save's empty one.
constexpr size_t kMaxBody = 1024;
// Any one parameter's value.
constexpr size_t kMaxValue = 64;
// Photos held decoded at once (the one shown and the one before it).
constexpr size_t kPhotosHeld = 2;
// The key's cookie, named with the port: a browser keeps one set of
// cookies for 127.0.0.1 whatever the port, so that two previews at once
// each keep their own.
std::string cookieName(int port) { return "kelto_token_" + std::to_string(port); }

// The type is one the language lets a signal handler write. It stays 0 until a signal comes, and
// the watcher in serve() polls it.
volatile std::sig_atomic_t stopSignal = 0;
// Only stores the number: stopping the server takes calls that are not allowed inside a signal
// handler, so the watcher thread does that.
extern "C" void onStopSignal(int sig) { stopSignal = sig; }

// A request refused with a sentence that says what was wrong.
struct BadRequest {
  // The HTTP status to answer with. The struct is no std::exception, so guarded() catches it by
  // its own clause.
  int status;
  std::string message;
};

// Makes a quoted JSON string. Bytes from 0x80 up pass through as they are, so UTF-8 text in paths
// stays UTF-8; the quote, the backslash and the control characters are escaped.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      if (c < 0x20 || c == 0x7f) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
        out += buffer;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

// Six significant digits are enough for figures and times that are only displayed; values that
// must read back exactly go through jsonFloat.
std::string jsonNumber(double value) {
  // JSON has no way to write infinity or not-a-number, and a bare nan would make the whole header
  // unreadable.
  if (!std::isfinite(value)) {
    return "0";
  }
  std::ostringstream text;
  text.precision(6);
  text << value;
  return text.str();
}

// The shortest text of a float that reads back as it.
std::string jsonFloat(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Both sizes must match first, so an absent key, passed as an empty text, is refused here.
bool sameText(std::string_view a, std::string_view b) {
  // Compared in full whatever differs first, so that the time a refusal
  // takes says nothing about the key.
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // A bit once set in differ stays set, so that one unequal byte anywhere leaves it nonzero at
    // the end.
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// Makes the key for one run: 24 random bytes written as 48 hexadecimal digits, which need no
// escaping in an address or a cookie.
std::string randomToken() {
  unsigned char bytes[24];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // The call may give fewer bytes than asked for, so the loop goes on from where it stopped; an
    // interrupted call gave none and is simply repeated.
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ToolError("cannot make the page's key: the system gives no random bytes (" +
                      systemMessage(errno) + ").");
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // The high half comes first: the byte 0xa7 adds "a7".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Finds one cookie in a header such as "a=1; b=2": splits at the semicolons, drops the spaces
// before each item and returns what follows the name and its equals sign. The first match wins,
// and no match or no header gives nothing.
std::optional<std::string> cookieValue(const httplib::Request& request, std::string_view name) {
  const std::string header = request.get_header_value("Cookie");
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) {
      end = header.size();
    }
    std::string_view item(header.data() + at, end - at);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    // The equals sign must follow the name at once, or one port's cookie could be taken for
    // another's: kelto_token_80 is also the start of kelto_token_8080=..., but an 8 comes next
    // there. The size test keeps that index inside the item.
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// A parameter's value, bounded in length; nothing when absent.
std::optional<std::string> param(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) {
    return std::nullopt;
  }
  // A repeated parameter is refused rather than one of its values being picked silently.
  if (request.get_param_value_count(name) != 1) {
    throw BadRequest{400, std::string("the parameter ") + name + " is given more than once."};
  }
  std::string value = request.get_param_value(name);
  if (value.size() > kMaxValue) {
    throw BadRequest{400, std::string("the parameter ") + name + " is longer than " +
                              std::to_string(kMaxValue) + " characters."};
  }
  return value;
}

std::string required(const httplib::Request& request, const char* name) {
  std::optional<std::string> value = param(request, name);
  if (!value) {
    throw BadRequest{400, std::string("the parameter ") + name + " is missing."};
  }
  return *value;
}

// Reads an unsigned number and holds it to min and max, both included. What passes here is relied
// on later without another test, as when a photo's number indexes the list.
uint32_t wholeParam(const httplib::Request& request, const char* name, uint32_t min, uint32_t max) {
  const std::string text = required(request, name);
  uint32_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12px" is refused, as are a sign, a leading space and a
  // number too large for 32 bits, such as 4294967296.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      value < min || value > max) {
    throw BadRequest{400, std::string("the parameter ") + name + " must be a whole number from " +
                              std::to_string(min) + " to " + std::to_string(max) + ", not " +
                              quote(text) + "."};
  }
  return value;
}

float floatParam(const httplib::Request& request, const char* name, float min, float max) {
  const std::string text = required(request, name);
  float value = 0;
  try {
    value = parseFloatValue(name, text);
  } catch (const UsageError&) {
    // Text that is no number becomes NAN so that it ends in the same refusal, with the range
    // named, as a number out of range.
    value = NAN;
  }
  // Written as a negated test because NAN fails every comparison: value < min || value > max would
  // let it through.
  if (!(value >= min && value <= max)) {
    throw BadRequest{400, std::string("the parameter ") + name + " must be a number from " +
                              jsonFloat(min) + " to " + jsonFloat(max) + ", not " + quote(text) +
                              "."};
  }
  return value;
}

// The look a request asks for: preset, kernel, strength, colour and blocks.
Look lookParam(const httplib::Request& request) {
  Look look;
  look.preset = required(request, "preset");
  // The preset must exist even though the other four values are all given, since the command line
  // built from the look starts from the preset's own values.
  if (kx::findPreset(look.preset) == nullptr) {
    throw BadRequest{400, "there is no preset " + quote(look.preset) + "."};
  }
  look.kernel = required(request, "kernel");
  const auto kernels = kx::kernelNames();
  if (std::find(kernels.begin(), kernels.end(), std::string_view(look.kernel)) == kernels.end()) {
    std::string names;
    for (size_t i = 0; i < kernels.size(); ++i) {
      // Joins the names as a sentence would: three kernels read "a, b or c", and a single one
      // stands alone.
      names += i == 0 ? "" : i + 1 == kernels.size() ? " or " : ", ";
      names += kernels[i];
    }
    throw BadRequest{400, "the kernel must be " + names + ", not " + quote(look.kernel) + "."};
  }
  look.strength = floatParam(request, "strength", kStrengthMin, kStrengthMax);
  look.colour = floatParam(request, "colour", kSaturationMin, kSaturationMax);
  look.blocks = wholeParam(request, "blocks", 1, kx::kMaxMapBlocks);
  return look;
}

std::string figuresJson(const Figures& f) {
  return "{\"detail\":" + jsonNumber(f.detail) +
         ",\"clippedBefore\":" + jsonNumber(f.clippedBefore) +
         ",\"clippedAfter\":" + jsonNumber(f.clippedAfter) +
         ",\"shadowsBefore\":" + jsonNumber(f.shadowsBefore) +
         ",\"shadowsAfter\":" + jsonNumber(f.shadowsAfter) +
         ",\"meanBefore\":" + jsonNumber(f.meanBefore) +
         ",\"meanAfter\":" + jsonNumber(f.meanAfter) + "}";
}

// A picture for the page: the length of a JSON header (4 bytes, little
// endian), the header, then the RGBA bytes, opaque.
std::string envelope(const std::string& json, const RgbaImage& image) {
  // The length is counted in bytes of the JSON text. A header of 300 bytes (0x012c) starts with 2c
  // 01 00 00, and the pixels begin at byte 304.
  std::string body;
  const auto size = static_cast<uint32_t>(json.size());
  for (int i = 0; i < 4; ++i) {
    body += static_cast<char>((size >> (8 * i)) & 0xff);
  }
  body += json;
  const size_t at = body.size();
  body.append(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size());
  // Shown on a canvas, a transparent pixel would show the page through.
  for (size_t i = at + 3; i < body.size(); i += 4) {
    body[i] = static_cast<char>(0xff);
  }
  return body;
}

void sendJson(httplib::Response& response, int status, const std::string& json) {
  response.status = status;
  response.set_content(json, "application/json");
}

void sendError(httplib::Response& response, int status, const std::string& message) {
  sendJson(response, status, "{\"error\":" + jsonString(message) + "}");
}

// Looks at the name itself and does not follow a link, so that a symbolic link whose target is
// gone still counts as existing and is not replaced unasked.
bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

// All that the request threads and serve() share. photos and outputs run in parallel, one entry
// for each input in the order given, and a request names a photo by that index. module and held
// change while the server runs and are used under renderMutex.
struct Server::State {
  PreviewArgs args;
  std::string token;
  std::string modulePath;
  std::vector<std::unique_ptr<Photo>> photos;
  std::vector<std::string> outputs; // where Save writes each photo
  httplib::Server http;
  int port = 0;

  std::mutex renderMutex; // one render or save at a time: one module, one pool
  kx::ThreadPool pool;
  // Empty only while a save runs, when apply loads the module for itself; held by the same lock,
  // no render sees that gap.
  std::optional<kx::Module> module;
  std::list<size_t> held; // photos decoded, the latest used first

  // Written by the threads that carry requests and read by the watcher, hence atomic. A steady
  // clock is used, so that a change of the system's time neither ends the serving nor prolongs it.
  std::atomic<int64_t> lastRequest{0}; // steady-clock milliseconds
  std::atomic<bool> stopAsked{false};

  explicit State(const PreviewArgs& given) : args(given) {}

  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  }

  // The host names the page is served under: the loopback address and
  // localhost, with this port.
  bool hostAllowed(const std::string& host) const {
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }

  // Call it with renderMutex held, since it changes the list and may drop another photo's pixels.
  // With photos 3 and 1 held, asking for 5 gives 5, 3, 1 and unloads 1; asking for 1 instead only
  // moves it to the front. The reference stays valid after an unload, as the Photo itself is kept.
  Photo& photo(size_t index) {
    // The photo is decoded now unless held; the one used longest ago is let
    // go beyond kPhotosHeld.
    held.remove(index);
    held.push_front(index);
    while (held.size() > kPhotosHeld) {
      photos[held.back()]->unload();
      held.pop_back();
    }
    return *photos[index];
  }

  size_t photoParam(const httplib::Request& request) {
    return wholeParam(request, "photo", 0, static_cast<uint32_t>(photos.size() - 1));
  }

  // With an output folder the photo keeps its name there; without one it goes beside the input,
  // with the suffix put between stem and extension so that the type still shows in the name.
  std::string outputFor(size_t index) const {
    namespace fs = std::filesystem;
    const fs::path input(photos[index]->path());
    if (args.outDir) {
      return (fs::path(*args.outDir) / input.filename()).string();
    }
    fs::path name = input.stem();
    name += std::string(kPreviewSuffix);
    name += input.extension();
    return (input.parent_path() / name).string();
  }

  // Gives the page all it needs to build its controls: the photos with their sizes and output
  // paths, the presets with their values, and the allowed ranges as [min, max] pairs. The ranges
  // are built from the constants that lookParam checks against, so the two cannot drift apart.
  std::string sessionJson() const {
    std::string json = "{\"photos\":[";
    for (size_t i = 0; i < photos.size(); ++i) {
      const Photo& p = *photos[i];
      json += (i == 0 ? "" : ",");
      json += "{\"index\":" + std::to_string(i) +
              ",\"name\":" + jsonString(std::filesystem::path(p.path()).filename().string()) +
              ",\"path\":" + jsonString(p.path()) + ",\"output\":" + jsonString(outputs[i]) +
              ",\"width\":" + std::to_string(p.width()) +
              ",\"height\":" + std::to_string(p.height()) + "}";
    }
    json += "],\"presets\":[";
    const auto presets = kx::presets();
    for (size_t i = 0; i < presets.size(); ++i) {
      const kx::Preset& preset = presets[i];
      json += (i == 0 ? "" : ",");
      // The blocks are the same default for each preset, the one a Look starts with. Strength and
      // colour are written to read back exactly, so that a look sent back unchanged still equals
      // its preset's.
      json += "{\"name\":" + jsonString(preset.name) + ",\"kernel\":" + jsonString(preset.kernel) +
              ",\"strength\":" + jsonFloat(preset.strength) +
              ",\"colour\":" + jsonFloat(presetNeutralMultiple(preset)) +
              ",\"blocks\":" + std::to_string(kx::MapSettings{}.blocks) +
              ",\"description\":" + jsonString(preset.description) + "}";
    }
    json += "],\"kernels\":[";
    const auto kernels = kx::kernelNames();
    for (size_t i = 0; i < kernels.size(); ++i) {
      json += (i == 0 ? "" : ",") + jsonString(kernels[i]);
    }
    json += "],\"strength\":[" + jsonFloat(kStrengthMin) + "," + jsonFloat(kStrengthMax) +
            "],\"colour\":[" + jsonFloat(kSaturationMin) + "," + jsonFloat(kSaturationMax) +
            "],\"blocks\":[1," + std::to_string(kx::kMaxMapBlocks) + "]" +
            ",\"outDir\":" + (args.outDir ? jsonString(*args.outDir) : "null") + "}";
    return json;
  }

  // "after" (the default), "before" or "thumb" (the photo for the strip,
  // not kept decoded for it).
  static std::string viewParam(const httplib::Request& request, bool thumbs) {
    const std::string view = param(request, "view").value_or("after");
    if (view != "after" && view != "before" && !(thumbs && view == "thumb")) {
      throw BadRequest{400, std::string("the parameter view must be after") +
                                (thumbs ? ", before or thumb" : " or before") + ", not " +
                                quote(view) + "."};
    }
    return view;
  }

  // Answers with a picture scaled to fit the box asked for, behind a JSON header with its true
  // size, the figures, the command and the times. The parameters are read before the lock is
  // taken, so that a bad request is refused without waiting for a render.
  void render(const httplib::Request& request, httplib::Response& response) {
    const size_t index = photoParam(request);
    const std::string view = viewParam(request, true);
    // A thumb is the photo itself, only smaller, so it takes the same path as "before" and needs
    // no look.
    const bool before = view != "after";
    const uint32_t boxWidth = wholeParam(request, "width", 1, kMaxView);
    const uint32_t boxHeight = wholeParam(request, "height", 1, kMaxView);
    std::optional<Look> look;
    if (!before) {
      look = lookParam(request);
    }
    // Taken before the lock, so that the total also counts the wait for another render and can
    // exceed the sum of the parts.
    const Clock::time_point start = Clock::now();
    std::lock_guard lock(renderMutex);
    // Must be read before the picture is made, which decodes the photo.
    const bool wasLoaded = photos[index]->loaded();
    // A thumb goes round photo() so that filling the strip does not push the photos in use out of
    // the held list.
    Photo& p = view == "thumb" ? *photos[index] : photo(index);
    const auto [width, height] = fitInBox(p.width(), p.height(), boxWidth, boxHeight);
    RenderTimes times;
    std::string json = "{\"photo\":" + std::to_string(index) +
                       ",\"width\":" + std::to_string(width) +
                       ",\"height\":" + std::to_string(height);
    RgbaImage picture;
    if (before) {
      picture = p.before(width, height, pool);
      // A photo decoded only for its thumb is let go at once, as it is not on the held list and
      // nothing else would unload it. One that was already decoded is left alone.
      if (view == "thumb" && !wasLoaded) {
        p.unload();
      }
    } else {
      // The last argument leaves out --no-clobber: nothing is written here, and the output is
      // passed only because apply's parser wants a whole command line.
      const ApplyArgs apply = applyArgs(*look, p.path(), outputs[index], args, false);
      picture = p.after(apply, width, height, *module, pool, times);
      // The figures compare both pictures at the size shown, so they describe what is on the
      // screen and not the full photo.
      json += ",\"figures\":" + figuresJson(lookFigures(p.before(width, height, pool), picture));
      json += ",\"command\":" + jsonString(commandLine(*look, p.path(), outputs[index]));
    }
    // The two closing braces end the times and then the header as a whole.
    json += ",\"times\":{\"decode\":" + jsonNumber(times.decode) +
            ",\"maps\":" + jsonNumber(times.maps) + ",\"kernel\":" + jsonNumber(times.kernel) +
            ",\"resize\":" + jsonNumber(times.resize) + ",\"total\":" +
            jsonNumber(std::chrono::duration<double, std::milli>(Clock::now() - start).count()) +
            "}}";
    response.set_content(envelope(json, picture), "application/octet-stream");
  }

  // Answers with a spot at full size, unscaled. The header gives the size of the part returned,
  // not the one asked for, so that it matches the bytes that follow.
  void crop(const httplib::Request& request, httplib::Response& response) {
    const size_t index = photoParam(request);
    const bool before = viewParam(request, false) == "before";
    // Only a rough limit, as the range is checked before the photo is looked up; the test against
    // its real size follows under the lock.
    const uint32_t x = wholeParam(request, "x", 0, kMaxDimension);
    const uint32_t y = wholeParam(request, "y", 0, kMaxDimension);
    const uint32_t width = wholeParam(request, "width", 1, kMaxCrop);
    const uint32_t height = wholeParam(request, "height", 1, kMaxCrop);
    std::optional<Look> look;
    if (!before) {
      look = lookParam(request);
    }
    std::lock_guard lock(renderMutex);
    Photo& p = photo(index);
    if (x >= p.width() || y >= p.height()) {
      throw BadRequest{400, "the spot (" + std::to_string(x) + ", " + std::to_string(y) +
                                ") lies outside the photo of " + std::to_string(p.width()) + " x " +
                                std::to_string(p.height()) + " pixels."};
    }
    RenderTimes times;
    std::optional<ApplyArgs> apply;
    if (look) {
      apply = applyArgs(*look, p.path(), outputs[index], args, false);
    }
    const RgbaImage part =
        p.crop(apply ? &*apply : nullptr, x, y, width, height, *module, pool, times);
    const std::string json = "{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                             ",\"width\":" + std::to_string(part.width) +
                             ",\"height\":" + std::to_string(part.height) + "}";
    response.set_content(envelope(json, part), "application/octet-stream");
  }

  // Writes one photo with a look through apply itself, not from the pixels held for the preview.
  // Without replace=1 an existing output is answered with a 409 that carries exists and the
  // command, so that the caller can ask and send the request again.
  void save(const httplib::Request& request, httplib::Response& response) {
    const size_t index = photoParam(request);
    const Look look = lookParam(request);
    const std::string replaceText = param(request, "replace").value_or("0");
    if (replaceText != "0" && replaceText != "1") {
      throw BadRequest{400,
                       "the parameter replace must be 0 or 1, not " + quote(replaceText) + "."};
    }
    // The lock is held until the file is written: the module is away meanwhile, and a render would
    // find none.
    const bool replace = replaceText == "1";
    std::lock_guard lock(renderMutex);
    const std::string& input = photos[index]->path();
    const std::string& output = outputs[index];
    const std::string command = commandLine(look, input, output);
    if (!replace && pathExists(output)) {
      sendJson(response, 409,
               "{\"exists\":true,\"output\":" + jsonString(output) + ",\"error\":" +
                   jsonString(quote(output) + " exists already; replace it only if you mean to.") +
                   ",\"command\":" + jsonString(command) + "}");
      return;
    }
    std::vector<std::string> inputs;
    // All the photos' paths are passed, not only this one's: the output of one may be another that
    // was given, as when both a photo and its earlier saved result are on the command line.
    for (const auto& p : photos) {
      inputs.push_back(p->path());
    }
    refuseOverwrite(output, inputs);
    if (args.outDir) {
      std::error_code error;
      // A folder that is already there is no error. It is made only now, so a refused save leaves
      // no empty folder behind.
      std::filesystem::create_directories(*args.outDir, error);
      if (error) {
        throw ToolError("cannot make the folder " + quote(*args.outDir) + ": " + error.message() +
                        ".");
      }
    }
    // The same run as `kelto apply` with these options (without a
    // confirmed replace, with --no-clobber, so that a file that appears
    // meanwhile is kept). The module is let go for it: a module is loaded
    // once at a time.
    const ApplyArgs apply = applyArgs(look, input, output, args, !replace);
    module.reset();
    // Loads the module again when save() is left, by return or by exception. The session below is
    // a temporary that ends with its own statement, so it has let go of its module before this
    // destructor runs.
    struct Reload {
      State& state;
      ~Reload() {
        try {
          state.module.emplace(loadModule(state.modulePath));
        } catch (...) {
        }
      }
    } reload{*this};
    ApplySession(apply).applyFile(input, output);
    sendJson(response, 200,
             "{\"saved\":true,\"output\":" + jsonString(output) +
                 ",\"command\":" + jsonString(command) + "}");
  }
};

// Throws when a photo cannot be read, two outputs clash, the module does not load or the port is
// taken, so a Server that exists is ready to serve.
Server::Server(const PreviewArgs& args) : state_(std::make_unique<State>(args)) {
  State& s = *state_;
  for (const std::string& path : args.inputs) {
    s.photos.push_back(std::make_unique<Photo>(path, args.maxPixels));
  }
  for (size_t i = 0; i < s.photos.size(); ++i) {
    s.outputs.push_back(s.outputFor(i));
    for (size_t j = 0; j < i; ++j) {
      // Each output is compared with those before it: with an output folder, a/x.jpg and b/x.jpg
      // would both become x.jpg there, and the second save would replace the first.
      if (sameOutputFile(s.outputs[i], s.outputs[j])) {
        throw UsageError(quote(args.inputs[j]) + " and " + quote(args.inputs[i]) +
                         " would both be saved as " + quote(s.outputs[i]) +
                         "; give photos with different names.");
      }
    }
  }
  s.modulePath = resolveModulePath(args.module);
  s.module.emplace(loadModule(s.modulePath));
  s.token = randomToken();
  s.lastRequest = s.now();

  httplib::Server& http = s.http;
  // A few threads carry the requests; the pictures are rendered one at a
  // time on the runtime's pool.
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  http.set_payload_max_length(kMaxBody);
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(10);
  http.set_write_timeout(10);

  // Runs before any route, so the page, its files and the API all pass the same checks. The state
  // is captured by reference because the port is set only after binding, further down; the headers
  // come first so that refusals carry them too.
  http.set_pre_routing_handler([&s](const httplib::Request& request, httplib::Response& response) {
    s.lastRequest = s.now();
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    if (!s.hostAllowed(request.get_header_value("Host"))) {
      response.status = 403;
      response.set_content("This page is served as http://127.0.0.1:" + std::to_string(s.port) +
                               "/ only; open the address kelto preview printed.\n",
                           "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request from another page (a cross-site form) names its origin.
    const std::string origin = request.get_header_value("Origin");
    // Browsers leave the origin out of ordinary page loads, so an empty one is let on to the key
    // check.
    if (!origin.empty() && origin != "http://127.0.0.1:" + std::to_string(s.port) &&
        origin != "http://localhost:" + std::to_string(s.port)) {
      response.status = 403;
      response.set_content("Requests from other pages are refused.\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string given = request.has_param("token") ? request.get_param_value("token") : "";
    const std::optional<std::string> cookie = cookieValue(request, cookieName(s.port));
    const bool byParam = sameText(given, s.token);
    if (!byParam && !(cookie && sameText(*cookie, s.token))) {
      response.status = 403;
      response.set_content("This page needs its key: open the address kelto preview printed, "
                           "with ?token=... at its end.\n",
                           "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The first visit brings the key in the address; the cookie then carries it for the style
    // sheet, the script and the API calls, whose addresses do not contain it.
    if (byParam) {
      response.set_header("Set-Cookie", cookieName(s.port) + "=" + s.token +
                                            "; Path=/; HttpOnly; SameSite=Strict");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const auto page = [](std::string_view content, const char* type) {
    // Copies its arguments, since the handler runs long after this call. The policy allows no
    // inline script or style, which is why the page's are served as files of their own.
    return [content, type](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self' data: blob:; connect-src 'self'; "
                          "frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
      response.set_content(std::string(content), type);
    };
  };
  http.Get("/", page(kPageHtml, "text/html; charset=utf-8"));
  http.Get("/page.css", page(kPageCss, "text/css; charset=utf-8"));
  http.Get("/page.js", page(kPageJs, "text/javascript; charset=utf-8"));

  // Each answer is whole or a sentence: a bad value is a 400, a file that
  // cannot be read or written a 500 with the tool's words.
  const auto guarded = [&s](void (State::*handler)(const httplib::Request&, httplib::Response&)) {
    return [&s, handler](const httplib::Request& request, httplib::Response& response) {
      try {
        (s.*handler)(request, response);
      } catch (const BadRequest& bad) {
        sendError(response, bad.status, bad.message);
      } catch (const UsageError& e) {
        sendError(response, 400, e.what());
      } catch (const std::bad_alloc&) {
        sendError(response, 500, "there is not enough memory for this photo.");
      } catch (const std::exception& e) {
        sendError(response, 500, e.what());
      }
    };
  };
  http.Get("/api/session", [&s](const httplib::Request&, httplib::Response& response) {
    sendJson(response, 200, s.sessionJson());
  });
  http.Get("/api/render", guarded(&State::render));
  http.Get("/api/crop", guarded(&State::crop));
  http.Post("/api/save", guarded(&State::save));

  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        // An answer that already has words, such as the JSON of sendError or the refusals above,
        // is left as it is; only the library's own bare errors get a sentence.
        if (!response.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const std::string what = response.status == 404   ? "There is no such page here."
                                 : response.status == 413 ? "The request's body is too large."
                                 : response.status == 414 ? "The request's address is too long."
                                                          : "The request was refused.";
        response.set_content(what + "\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (args.port != 0) {
    // Binding to a given port tells only success or failure, while binding to any port returns the
    // number, so failure is made -1 to suit the one test below.
    s.port = http.bind_to_port("127.0.0.1", args.port) ? args.port : -1;
  } else {
    s.port = http.bind_to_any_port("127.0.0.1");
  }
  if (s.port <= 0) {
    throw ToolError(args.port != 0
                        ? "cannot listen on 127.0.0.1:" + std::to_string(args.port) +
                              " (another program may use it); give another --port, or none "
                              "for a free one."
                        : std::string("cannot listen on 127.0.0.1 on any port."));
  }
}

Server::~Server() { state_->http.stop(); }

uint16_t Server::port() const { return static_cast<uint16_t>(state_->port); }
const std::string& Server::token() const { return state_->token; }
std::string Server::address() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/?token=" + state_->token;
}

// May be called from another thread while serve() blocks, or before it, in which case serve()
// returns without listening.
void Server::stop() {
  state_->stopAsked = true;
  state_->http.stop();
}

// Blocks until the serving ends and tells why. The reason stays Asked unless the watcher sets
// another; it is read only after the join, when no one can write it any more.
Server::Stop Server::serve(std::chrono::milliseconds idle, bool watchSignals) {
  State& s = *state_;
  std::atomic<int> why{static_cast<int>(Stop::Asked)};
  std::thread watcher([&] {
    while (!s.stopAsked) {
      // A signal or a stop request is thus noticed within about a tenth of a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (watchSignals && stopSignal != 0) {
        why = static_cast<int>(Stop::Signal);
        break;
      }
      if (s.now() - s.lastRequest > idle.count()) {
        why = static_cast<int>(Stop::Idle);
        break;
      }
    }
    s.http.stop();
  });
  // Starts the idle time afresh, so that the time between construction and serving does not count.
  s.lastRequest = s.now();
  if (!s.stopAsked) {
    s.http.listen_after_bind();
  }
  // Set here as well so that the watcher leaves its loop when listening ended without it; the join
  // would otherwise wait for the idle time to run out.
  s.stopAsked = true;
  watcher.join();
  return static_cast<Stop>(why.load());
}

namespace {

// Opens the page with xdg-open, run as a program with the address as its
// one argument (no shell reads it).
void openInBrowser(const std::string& address, std::ostream& err) {
  std::string program = "xdg-open";
  // The argument list must end with a null pointer. The cast is needed only because the call takes
  // pointers to non-const text.
  std::vector<char*> argv{program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t child = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Cuts the child off from the terminal, so that a browser's own messages do not mix with the
  // preview's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The error is returned, not left in errno, and so it is passed on to systemMessage directly.
  const int failed = ::posix_spawnp(&child, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    err << "kelto: cannot run xdg-open to open the page (" << systemMessage(failed)
        << "); open the address above in a browser.\n";
    return;
  }
  // Waits for the child so that it does not stay behind as a zombie; a detached thread does it
  // because the launcher may run for as long as the browser does.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

} // namespace

// Builds the server first, so that a bad photo or a taken port ends the run before an address is
// printed. The signal handlers are in place before the address appears.
int runPreview(const PreviewArgs& args, std::ostream& out, std::ostream& err) {
  Server server(args);
  // Ctrl-C ends the serving, after a save in progress is whole.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    ::sigaction(sig, &action, nullptr);
  }
  out << "kelto preview: open " << server.address() << "\n"
      << "(serving on 127.0.0.1 only; Ctrl-C stops it, as does an hour with no request)"
      << std::endl;
  // The port is already bound, so a browser that connects before serve() starts listening has its
  // connection queued or is let in a moment later.
  if (args.open) {
    openInBrowser(server.address(), err);
  }
  const Server::Stop why = server.serve(std::chrono::hours(1), true);
  out << (why == Server::Stop::Idle ? "kelto preview: stopped after an hour with no request.\n"
                                    : "kelto preview: stopped.\n");
  return 0;
}

} // namespace kelto::preview
