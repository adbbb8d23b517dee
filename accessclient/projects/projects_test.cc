// The project list as the Access service streams it, against a real gRPC
// server on the loopback interface.
#include "accessclient/projects/projects.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "contracts/connection.h"
#include "contracts/project_client.h"
#include "contracts/proto/project/project.grpc.pb.h"

namespace vantora::accessclient::projects {
namespace {

namespace project_pb = ::com::zorvex::access::v1::project;

// Streams the user-context projects it holds; an empty key stands for a
// message that carries no project at all.
class UserContextProjects final : public project_pb::ProjectResource::Service {
 public:
  explicit UserContextProjects(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  grpc::Status GetUserContextProjects(
      grpc::ServerContext*, const project_pb::GetUserContextProjectsRequest*,
      grpc::ServerWriter<project_pb::GetUserContextProjectsResponse>* writer) override {
    for (const std::string& key : keys_) {
      project_pb::GetUserContextProjectsResponse m;
      // Calling mutable_project() marks the field as present even when nothing is set in it, so an
      // empty key has to skip both setters for the message to go out without a project.
      if (!key.empty()) {
        m.mutable_project()->set_project_key(key);
        m.mutable_project()->set_name("Project " + key);
      }
      // Write returns false once the stream is broken, and later messages could not arrive either,
      // so the call ends here.
      if (!writer->Write(m)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  const std::vector<std::string> keys_;
};

TEST(SlimProjectListTest, MessagesWithoutAProjectAreSkipped) {
  // Blanks stand first, in the middle and last, so five messages must yield two projects. The
  // service is declared before the server because it has to outlive it.
  UserContextProjects service({"", "p1", "", "p2", ""});
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port. The number is written to port during BuildAndStart,
  // so it can't be read before that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto conn = contracts::NewChannelConnection(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  auto cache = NewNoopProjectCache(
      [conn]() -> Result<std::unique_ptr<contracts::ProjectResourceClient>> {
        return contracts::NewProjectResourceClient(conn);
      },
      nullptr);
  auto list = cache->GetAllSlimProject(Context::Background());
  // Stops the test here on an error, since the next line dereferences the result.
  ASSERT_TRUE(list) << list.error().Message();
  // The name comes before the key in each entry, and the entries keep the order of the stream.
  EXPECT_EQ(*list, (std::vector<models::SlimProject>{{"Project p1", "p1"}, {"Project p2", "p2"}}));
  server->Shutdown();
}

}  // namespace
}  // namespace vantora::accessclient::projects
