// The two kinds of failure the tool reports: a usage error (exit 2) and a
// failure while doing the job (exit 1). Each carries one sentence for the
// user, without the "kelto: " prefix.
#ifndef KELTO_TOOL_ERRORS_HPP
#define KELTO_TOOL_ERRORS_HPP

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelto {

// A file, format or runtime failure: exit status 1.
class ToolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failure for want of a resource the system shares out (file
// descriptors, memory: EMFILE, ENFILE, ENOMEM), which the same work may
// find once other work has given some back. A batch then does fewer files
// at once and tries again.
class LimitError : public ToolError {
public:
  using ToolError::ToolError;
};

// Throws LimitError with `message` when `err` is a shortage that other work
// may end (EMFILE, ENFILE, ENOMEM), otherwise ToolError.
[[noreturn]] void throwSystemError(int err, const std::string& message);

// A command line that cannot be understood: exit status 2, followed by a
// hint to run `kelto --help`.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Text from outside (a file name, an argument) in single quotes, with
// control bytes shown as \xNN so that a message stays one harmless line.
std::string quote(std::string_view text);

// The message of errno value `err` as a sentence fragment ("No such file or
// directory").
std::string systemMessage(int err);

} // namespace kelto

#endif
