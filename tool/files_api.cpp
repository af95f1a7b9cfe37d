#include "tool/files_api.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kx/support.hpp"
#include "tool/apply.hpp"
#include "tool/commands.hpp"
#include "tool/errors.hpp"
#include "tool/options.hpp"

struct kelto_files {
  explicit kelto_files(const kelto::ApplyArgs& args) : session(args) {}
  kelto::ApplySession session;
};

namespace {

thread_local std::string lastError;

// Runs `action`, turning whatever it throws into this thread's message.
template <class Action> int guarded(Action&& action) {
  lastError.clear();
  try {
    action();
    return 0;
  } catch (const std::bad_alloc&) {
    lastError = "there is not enough memory.";
  } catch (const std::exception& e) {
    lastError = e.what();
  } catch (...) {
    lastError = "an unexpected failure.";
  }
  return 1;
}

// The words as `kelto apply` reads them.
kelto::CommandLine parseWords(int argc, const char* const* argv,
                              const std::vector<std::string>& extra = {}) {
  if (argc < 0 || (argc > 0 && argv == nullptr)) {
    throw kelto::UsageError("the list of words is missing.");
  }
  std::vector<std::string> words{"apply"};
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) {
      throw kelto::UsageError("word " + std::to_string(i) + " is null.");
    }
    words.emplace_back(argv[i]);
  }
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
  char text[48];
  std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
  return text;
}

// A path as the absolute path it names, its links resolved as far as it
// exists (a folder not yet made ends in its given components, normalised).
std::string absolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) {
    return path;
  }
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
  if (::stat(path.c_str(), &info) == 0) {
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
  std::string text = "kelto " + std::string(KX_VERSION) + "\n";
  text += "map-method " + std::to_string(kx::mapMethodVersion()) + "\n";
  text += "kernel " + a.kernel + "\nstrength " + exact(a.strength) + "\n";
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
  try {
    module = fileIdentity(kelto::resolveModulePath(a.module));
  } catch (const std::exception&) {
    module = a.module.value_or("default"); // the session fails on it with the reason
  }
  text += "module " + module + "\n";
  text += "quality " + (a.qualityGiven ? std::to_string(a.quality) : std::string("input")) + "\n";
  text += "subsampling " +
          std::string(a.subsampling ? kelto::subsamplingName(*a.subsampling) : "input") + "\n";
  text += "opaque " + std::to_string(a.opaque) + "\nstrip " + std::to_string(a.strip) + "\n";
  text += "format " + a.format.value_or("by-name") + "\n";
  text += "out-dir " + absolutePath(a.outDir.value_or(".")) + "\n";
  return text;
}

} // namespace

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

extern "C" const char* keltoFilesPlanInput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].first.c_str();
}

extern "C" const char* keltoFilesPlanOutput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].second.c_str();
}

extern "C" unsigned long keltoFilesPlanWord(const kelto_files_plan* plan, unsigned long i) {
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
  return guarded([&] { session->session.applyFile(input, output); });
}

extern "C" void keltoFilesClose(kelto_files* session) { delete session; }

extern "C" const char* keltoFilesLastError(void) { return lastError.c_str(); }
