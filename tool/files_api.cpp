/*
 * Offers the apply command to C callers through two opaque handles. A plan is the file list of a
 * batch, worked out once and then read by index; a session is an open ApplySession that takes
 * files one by one. Both start from the caller's words, parsed as an apply command line, and work
 * that can throw runs inside guarded, which leaves the reason in a message kept per thread.
 */
#include "tool/files_api.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tool/apply.hpp"
#include "tool/errors.hpp"
#include "tool/options.hpp"

struct kelto_files {
  explicit kelto_files(const kelto::ApplyArgs& args) : session(args) {}
  kelto::ApplySession session;
};

namespace {

// One per thread, so a failure in one worker cannot replace the message another is about to read.
thread_local std::string lastError;

// Runs `action`, turning whatever it throws into this thread's message.
template <class Action> int guarded(Action&& action) {
  // Cleared first, so that after a success the message is empty and not left from an earlier call.
  lastError.clear();
  // No exception may leave through the extern "C" functions into a caller that cannot catch it,
  // hence the final catch-all.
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
  // A null argv is accepted only together with a count of 0.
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
  // Words that ask for help, for example, give a command line that is not an apply.
  if (line.command != kelto::Command::Apply) {
    throw kelto::UsageError("these words do not make an apply command.");
  }
  if (!line.apply.outDir) {
    throw kelto::UsageError("a batch needs --out-dir DIR.");
  }
  return line;
}

} // namespace

// jobs holds input and output path pairs; words is read with the same index and tells which word
// named the input.
struct kelto_files_plan {
  std::vector<std::pair<std::string, std::string>> jobs;
  std::vector<size_t> words;
};

extern "C" int keltoFilesPlan(int argc, const char* const* argv, kelto_files_plan** plan) {
  if (plan == nullptr) {
    lastError = "the plan pointer is null.";
    return 1;
  }
  *plan = nullptr;
  return guarded([&] {
    const kelto::CommandLine line = parseWords(argc, argv);
    // Ownership passes to the caller only after both lists are filled. If a step throws, the plan
    // is freed and *plan stays null.
    auto made = std::make_unique<kelto_files_plan>();
    made->jobs = kelto::batchJobs(line.apply);
    made->words = line.fileWords;
    *plan = made.release();
  });
}

extern "C" unsigned long keltoFilesPlanCount(const kelto_files_plan* plan) {
  return plan == nullptr ? 0 : plan->jobs.size();
}

// The text belongs to the plan and is valid until keltoFilesPlanFree.
extern "C" const char* keltoFilesPlanInput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].first.c_str();
}

extern "C" const char* keltoFilesPlanOutput(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->jobs.size() ? nullptr : plan->jobs[i].second.c_str();
}

// 0 is also the answer for a null plan or an index out of range, so callers must keep i below the
// count.
extern "C" unsigned long keltoFilesPlanWord(const kelto_files_plan* plan, unsigned long i) {
  return plan == nullptr || i >= plan->words.size() ? 0 : plan->words[i];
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
    // The added input must be the only one; an input among the caller's words makes two and is
    // refused.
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

// Points into this thread's string, so copy the text before the next call on the thread.
extern "C" const char* keltoFilesLastError(void) { return lastError.c_str(); }
