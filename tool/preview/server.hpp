// `kelto preview`: a page served on 127.0.0.1 that shows the photos of the
// command line with the look's settings on sliders, and saves them through
// apply. Every request needs the page's key (in the address the program
// prints, then in a cookie) and a Host header naming this server by its
// loopback address, so that neither another user of the machine nor a web
// page the browser shows (by DNS rebinding) can use it. Photos are chosen by
// their place on the command line, and files are written only where Save
// writes them. The HTTP library's threads carry the requests; the pictures
// are rendered one at a time on the runtime's thread pool.
#ifndef KELTO_TOOL_PREVIEW_SERVER_HPP
#define KELTO_TOOL_PREVIEW_SERVER_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "tool/options.hpp"

namespace kelto::preview {

// Runs the preview until Ctrl-C (SIGINT or SIGTERM) or an hour without a
// request, printing the page's address on `out` and why it stopped.
int runPreview(const PreviewArgs& args, std::ostream& out, std::ostream& err);

// The server, for the command and for tests that start it in the same
// process.
class Server {
public:
  // Reads every photo's header, loads the module and listens on
  // 127.0.0.1:args.port (a free port when 0). Throws ToolError.
  explicit Server(const PreviewArgs& args);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string address() const;

  enum class Stop { Asked, Signal, Idle };
  // Serves until stop() or, where `watchSignals`, SIGINT or SIGTERM, or
  // until no request has come for `idle`.
  Stop serve(std::chrono::milliseconds idle, bool watchSignals);
  // From another thread: serve() returns Stop::Asked.
  void stop();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace kelto::preview

#endif
