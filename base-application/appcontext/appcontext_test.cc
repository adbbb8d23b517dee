/*
 * Checks how the application context closes and finds values, and then two of the parts it can
 * carry: the node information and the application home. The context tests go through Create and
 * pass null for parts they do not need. The home tests work on real folders below a temporary
 * directory.
 */
#include "base-application/appcontext/appcontext.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commons/pkg/core/sync.h"
#include "commons/testing/recording_logger.h"
#include "commons/testing/testing.h"

namespace vantora::baseapp::appcontext {
namespace {

// Its Close always fails, which lets a test reach the error path of the context's Close.
class FailingTracer : public opentracing::Tracer {
 public:
  Status Close() override { return std::unexpected(Error("reporter flush failed")); }
  opentracing::InnerTracerPtr GetInnerTracer() const override { return nullptr; }
  std::pair<vantora::Context, opentracing::SpanCloseFunction> StartSpanFromContext(
      const vantora::Context& ctx, std::string_view) const override {
    return {ctx, [] {}};
  }
};

TEST(AppContextTest, CloseCancelsAndKeepsParentValues) {
  auto parent = WithValue(vantora::Context::Background(), "kq.app.startTime", 42);
  auto ctx = Create(parent, nullptr, nullptr, nodeinfo::NewHolder({"kqvt", "0000"}, ""),
                    opentracing::NewTracer("kqvt", vantora::log::NilLogger()), nullptr);
  // The cast must name the stored type exactly: on a pointer, any_cast gives null for any other
  // type.
  EXPECT_EQ(*std::any_cast<int>(ctx->Value("kq.app.startTime")), 42);
  EXPECT_FALSE(ctx->Err());
  EXPECT_TRUE(ctx->Close());
  EXPECT_TRUE(ctx->Done().IsClosed());
  EXPECT_TRUE(ErrorIs(ctx->Err(), kCanceled));
  // Cancelling goes from parent to child only, so closing the application context leaves the
  // parent alive.
  EXPECT_FALSE(parent.IsDone());
}

TEST(AppContextTest, TracerCloseFailureIsReported) {
  auto factory = std::make_shared<testing::RecordingLoggerFactory>();
  auto ctx = Create(vantora::Context::Background(), nullptr, nullptr, nullptr,
                    std::make_shared<FailingTracer>(), factory);
  auto closed = ctx->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "Context close error(s): reporter flush failed");
  // Compares the whole list, so a second message would fail the test too.
  EXPECT_EQ(
      factory->root->Messages(),
      (std::vector<std::string>{"Got error when closing the context: reporter flush failed"}));
}

TEST(NodeInfoTest, ListenAddresses) {
  auto node = nodeinfo::NewHolder({"kqvt", "main"}, "n1");
  EXPECT_EQ(node->ServiceId().GetFormatName(), "kqvt@main");
  EXPECT_EQ(node->NodeId(), "n1");
  // No address was set for this server, so the result is empty.
  EXPECT_FALSE(node->GetListenAddress(nodeinfo::kGrpcServer));
  node->SetActualListenAddress(nodeinfo::kHttpServer, {"::1", 8036, ""});
  // An IPv6 host is put in brackets, which keeps its colons apart from the one before the port.
  EXPECT_EQ(node->GetListenAddress(nodeinfo::kHttpServer)->String(), "[::1]:8036");
  EXPECT_EQ((nodeinfo::TcpAddress{"127.0.0.1", 8036, ""}.String()), "127.0.0.1:8036");
  EXPECT_EQ(Format("%+v", node->ServiceId()), "{ServiceType:kqvt InstanceId:main}");
}

TEST(AppHomeTest, EnsuresTheSixFolders) {
  testing::TempDir dir;
  auto home = home::NewAppHome(vantora::home::NewServiceHomeAt(dir.path().string(), "vantora"));
  // Five of the folders end in the service name; `var/log` does not.
  for (const char* sub : {"var/backup/vantora", "var/bootstrap/vantora", "var/data/vantora",
                          "var/etc/vantora", "var/log", "var/work/vantora"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / sub)) << sub;
  }
  EXPECT_EQ(home->LogDir(), (dir.path() / "var/log").string());
}

TEST(AppHomeTest, AFolderThatCannotBeMadeEndsTheStart) {
  testing::TempDir dir;
  // With a plain file at `var`, no folder can be created beneath it.
  testing::WriteFile(dir.path() / "var", "a file where the var folder belongs");
  try {
    home::NewAppHome(vantora::home::NewServiceHomeAt(dir.path().string(), "vantora"));
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // Only the start of the message is compared, since the system's own error text follows. The
    // path shows that the backup folder is the first one tried.
    EXPECT_TRUE(std::string(p.what()).starts_with("failed to ensure directory '" +
                                                  (dir.path() / "var/backup/vantora").string() +
                                                  "' exists: "))
        << p.what();
  }
}

}  // namespace
}  // namespace vantora::baseapp::appcontext
