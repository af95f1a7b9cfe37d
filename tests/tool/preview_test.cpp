// The preview's looks as apply's command line: the words it shows read back
// as the very settings it renders with, and the size a photo is shown at;
// the server's start and stop (its pages are tested in a browser,
// preview_browser.py).
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tool/errors.hpp"
#include "tool/options.hpp"
#include "tool/preview/look_job.hpp"
#include "tool/preview/server.hpp"

namespace kelto::preview {
namespace {

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

TEST(PreviewLook, WordsReadBackAsTheSameSettings) {
  std::vector<Look> looks;
  for (const kx::Preset& preset : kx::presets()) {
    looks.push_back(presetLook(preset));
    Look changed = presetLook(preset);
    changed.kernel = "kelto45";
    changed.strength = 0.51f; // not a short binary fraction
    changed.colour = 1.37f;
    changed.blocks = 63;
    looks.push_back(changed);
    Look tiny = presetLook(preset);
    tiny.strength = 1e-38f; // a subnormal, written in full
    tiny.colour = 0;
    looks.push_back(tiny);
  }
  const PreviewArgs preview;
  for (const Look& look : looks) {
    SCOPED_TRACE(commandLine(look, "in.png", "out.png"));
    const ApplyArgs args = applyArgs(look, "in.png", "out.png", preview, false);
    EXPECT_EQ(args.preset, look.preset);
    EXPECT_EQ(args.kernel, look.kernel);
    EXPECT_EQ(bits(args.strength), bits(look.strength));
    EXPECT_EQ(bits(args.neutralMultiple), bits(look.colour));
    EXPECT_FALSE(args.saturation);
    EXPECT_EQ(args.map.blocks, look.blocks);
    EXPECT_FALSE(args.noClobber);
    EXPECT_EQ(args.input, "in.png");
    EXPECT_EQ(args.output, "out.png");
  }
  // A preset's own values are not repeated.
  EXPECT_EQ(lookWords(presetLook(kx::presets()[0])),
            (std::vector<std::string>{"--preset", kx::presets()[0].name}));
}

TEST(PreviewLook, FileNamesAreQuotedForTheShell) {
  const Look look = presetLook(kx::presets()[0]);
  const std::string base = std::string("kelto apply --preset ") + look.preset + " ";
  const struct {
    std::string input, output, line;
  } cases[] = {
      {"a.png", "b/a-kelto.png", "a.png b/a-kelto.png"},
      {"my photo.jpg", "it's.jpg", "'my photo.jpg' 'it'\\''s.jpg'"},
      {"-x.png", "$(rm).png", "./-x.png '$(rm).png'"},
      {"a;b.png", "`c`.png", "'a;b.png' '`c`.png'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commandLine(look, c.input, c.output), base + c.line);
  }
  // A name that begins with '-' is a file for apply too.
  EXPECT_EQ(applyArgs(look, "-x.png", "-y.png", PreviewArgs{}, true).input, "-x.png");
  EXPECT_TRUE(applyArgs(look, "-x.png", "-y.png", PreviewArgs{}, true).noClobber);
}

TEST(PreviewLook, FitInBoxScalesDownOnlyAndKeepsTheAspect) {
  const struct {
    uint32_t width, height, boxWidth, boxHeight, shownWidth, shownHeight;
  } cases[] = {
      {6000, 4000, 1500, 1500, 1500, 1000}, // the width decides
      {4000, 6000, 1500, 1500, 1000, 1500}, // the height decides
      {640, 427, 1600, 900, 640, 427},      // smaller than the box: as it is
      {100000, 1, 800, 600, 800, 1},        // at least a pixel high
      {1, 100000, 800, 600, 1, 600},        {3, 2, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitInBox(c.width, c.height, c.boxWidth, c.boxHeight),
              std::pair(c.shownWidth, c.shownHeight))
        << c.width << "x" << c.height << " in " << c.boxWidth << "x" << c.boxHeight;
  }
}

} // namespace
} // namespace kelto::preview

namespace kelto::preview {
namespace {

PreviewArgs servedArgs(std::vector<std::string> photos) {
  PreviewArgs args;
  args.inputs = std::move(photos);
  args.module = std::string(KELTO_MODULE_DIR) + "/libkx.kelto.so";
  return args;
}

TEST(PreviewServer, StopsWhenIdleOrAskedAndSaysWhy) {
  const std::string photo = std::string(KELTO_SOURCE_DIR) + "/samples/rocket.jpg";
  // One server at a time: a process holds the module once.
  std::string firstToken;
  {
    Server idle(servedArgs({photo}));
    EXPECT_NE(idle.port(), 0);
    EXPECT_EQ(idle.token().size(), 48u);
    EXPECT_EQ(idle.address(),
              "http://127.0.0.1:" + std::to_string(idle.port()) + "/?token=" + idle.token());
    EXPECT_EQ(idle.serve(std::chrono::milliseconds(300), false), Server::Stop::Idle);
    firstToken = idle.token();
  }
  Server asked(servedArgs({photo}));
  EXPECT_NE(asked.token(), firstToken);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asked.stop();
  });
  EXPECT_EQ(asked.serve(std::chrono::hours(1), false), Server::Stop::Asked);
  stopper.join();
}

TEST(PreviewServer, RefusesWhatItCannotServe) {
  const std::string photo = std::string(KELTO_SOURCE_DIR) + "/samples/rocket.jpg";
  // Two photos of one name would be saved under one name in --out-dir.
  PreviewArgs same = servedArgs({photo, photo});
  same.outDir = "saved";
  EXPECT_THROW(Server{same}, UsageError);
  // A port already taken.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(socket, 1), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
  PreviewArgs taken = servedArgs({photo});
  taken.port = ntohs(address.sin_port);
  try {
    Server second(taken);
    ADD_FAILURE() << "listened on a port taken";
  } catch (const ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("give another --port"), std::string::npos) << e.what();
  }
  ::close(socket);
  // A photo that cannot be read fails at once, with its name.
  try {
    Server missing(servedArgs({"no-such-photo.jpg"}));
    ADD_FAILURE() << "served a missing photo";
  } catch (const ToolError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-photo.jpg"), std::string::npos) << e.what();
  }
}

} // namespace
} // namespace kelto::preview
