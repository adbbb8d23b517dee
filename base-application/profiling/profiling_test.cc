/*
 * Runs the profiling server inside the test process and fetches its routes with curl as a child
 * process. The binary profiles are handed to `go tool pprof`, so they pass only if that tool can
 * read them, while the text views are searched for known pieces. One handler is shared by a
 * background task that serves and the test body, which waits for the port, sends its requests,
 * then stops the server and waits for both sides to end. Curl and go must be at the paths given.
 */
#include "base-application/profiling/profiling.h"

#include <gtest/gtest.h>

#include "commons/pkg/core/sync.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::profiling {
namespace {

TEST(ProfilerServerTest, ServesProfilesThatPprofReads) {
  auto ctx = appcontext::Create(Context::Background(), nullptr, nullptr,
                                nodeinfo::NewHolder({"kqvt", "main"}, ""), nullptr, nullptr);
  // Port 0 lets the system pick a free port, so the test cannot collide with something already on
  // 3030.
  auto handler = NewProfilerHandler(ctx, 0);
  TaskGroup served;
  // Serve blocks until the server is stopped, so it needs its own task. The lambda copies the
  // shared pointer and so keeps the handler alive while serving.
  served.Go("profiler", [handler] { handler->Serve(); });
  // Port() stays 0 until the server is bound, and a URL built before that would name port 0.
  ASSERT_TRUE(testing::WaitUntil([&] { return handler->Port() != 0; }));
  const std::string base = "http://127.0.0.1:" + std::to_string(handler->Port()) + "/debug/pprof/";
  testing::TempDir dir;
  for (const std::string name : {"heap", "goroutine", "allocs", "threadcreate"}) {
    const std::string file = (dir.path() / name).string();
    // With -f curl exits non-zero on an HTTP error status, so an error page is not passed on as a
    // profile.
    auto got = testing::RunProcess({"/usr/bin/curl", "-sf", "-o", file, base + name});
    ASSERT_EQ(got.exit_code, 0) << name;
    auto top = testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", file},
                                   {"HOME=" + dir.path().string()});
    EXPECT_EQ(top.exit_code, 0) << name << ": " << top.err;
  }
  auto cpu_file = (dir.path() / "cpu").string();
  // One second instead of the default 30 keeps the test short, as the answer comes only after the
  // profile has been taken.
  ASSERT_EQ(
      testing::RunProcess({"/usr/bin/curl", "-sf", "-o", cpu_file, base + "profile?seconds=1"})
          .exit_code,
      0);
  EXPECT_EQ(testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", cpu_file},
                                {"HOME=" + dir.path().string()})
                .exit_code,
            0);
  // The text view ("?debug=1"): the sample types, then each sample with its
  // frames. A thread dump signals every thread of this process, the one
  // reading curl's output included.
  const std::pair<std::string, std::string> text_views[] = {
      {"goroutine", "goroutine/count\n"},
      {"heap", "alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes\n"},
      {"threadcreate", "threadcreate/count\n"},
  };
  for (const auto& [name, header] : text_views) {
    const std::string file = (dir.path() / (name + ".txt")).string();
    // The body goes to the file and -w prints to standard output, so got.out holds the content
    // type alone.
    auto got = testing::RunProcess(
        {"/usr/bin/curl", "-sf", "-o", file, "-w", "%{content_type}", base + name + "?debug=1"});
    ASSERT_EQ(got.exit_code, 0) << name << ": " << got.err;
    EXPECT_EQ(got.out, "text/plain; charset=utf-8") << name;
    const std::string text = testing::ReadFile(file);
    EXPECT_NE(text.find(header), std::string::npos) << name << ":\n" << text;
  }
  const std::string threads = testing::ReadFile(dir.path() / "goroutine.txt");
  EXPECT_NE(threads.find(" thread="), std::string::npos) << threads;
  // A frame line begins with "#", a tab and a hexadecimal address.
  EXPECT_NE(threads.find("\n#\t0x"), std::string::npos) << threads;

  auto index = testing::RunProcess({"/usr/bin/curl", "-s", base});
  EXPECT_NE(index.out.find("goroutine"), std::string::npos);
  // No command line on this server; unknown names are 404.
  auto cmdline = testing::RunProcess(
      {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "cmdline"});
  EXPECT_EQ(cmdline.out, "404");
  // Without -f curl prints the status of a refused request. Zero seconds is answered with 400, not
  // replaced by the default.
  auto bad = testing::RunProcess(
      {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", base + "profile?seconds=0"});
  EXPECT_EQ(bad.out, "400");

  // Every route answers whatever the method.
  for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "PROPFIND"}) {
    const std::string file = (dir.path() / ("heap-" + method)).string();
    auto got = testing::RunProcess(
        {"/usr/bin/curl", "-s", "-X", method, "-o", file, "-w", "%{http_code}", base + "heap"});
    EXPECT_EQ(got.out, "200") << method;
    EXPECT_EQ(testing::RunProcess({"/usr/bin/go", "tool", "pprof", "-top", file},
                                  {"HOME=" + dir.path().string()})
                  .exit_code,
              0)
        << method;
    auto listed = testing::RunProcess({"/usr/bin/curl", "-s", "-X", method, base});
    EXPECT_NE(listed.out.find("threadcreate"), std::string::npos) << method;
  }

  auto [stop_ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  WaitGroup stopped;
  // GracefulStop marks the group done once, so that one must be counted before the call.
  stopped.Add(1);
  handler->GracefulStop(stop_ctx, stopped);
  EXPECT_TRUE(stopped.WaitFor(std::chrono::seconds(10)));
  // The first wait shows that the stop finished, this one that Serve returned and its task ended.
  EXPECT_TRUE(served.WaitFor(std::chrono::seconds(10)));
  cancel();
}

}  // namespace
}  // namespace vantora::baseapp::profiling
