// A test fixture: a stand-in platform on a free port and an Access client
// joined to it.
#ifndef VANTORA_ACCESSCLIENT_TESTING_STANDIN_FIXTURE_H_
#define VANTORA_ACCESSCLIENT_TESTING_STANDIN_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "accessclient/testing/fakes.h"
#include "accessclient/testing/standin_client.h"

namespace vantora::accessclient::testing {

// Each test gets its own peer and client: SetUp starts the platform, then joins the client through
// its port and join key, and TearDown closes the client while the platform is still held.
class StandinClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options options;
    options.keep_alive_interval = std::chrono::milliseconds(50);
    auto platform = standin::Platform::Start(std::move(options));
    ASSERT_TRUE(platform) << platform.error().Message();
    platform_ = std::move(*platform);
    auto client = JoinedClient(*platform_, logger_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then there may be no client to
    // close.
    if (client_) (void)client_->Close();
  }

  const Context ctx_ = Context::Background();
  // Declared before client_, so the client's handle is released first.
  std::unique_ptr<standin::Platform> platform_;
  service::AccessClientPtr client_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
};

}  // namespace vantora::accessclient::testing

#endif  // VANTORA_ACCESSCLIENT_TESTING_STANDIN_FIXTURE_H_
