#include "commons/pkg/httpfront/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "commons/pkg/core/mutex.h"
#include "commons/pkg/core/sync.h"
#include "commons/pkg/httpfront/url.h"
#include "commons/testing/http.h"
#include "commons/testing/testing.h"

namespace vantora::httpfront {
namespace {

using std::chrono::milliseconds;
using testing::HttpClient;
using testing::RawConnection;

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  void Wait() {
    MutexLock lock(mu_);
    while (!open_) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

class FrontTest : public ::testing::Test {
 protected:
  // Every answer echoes what the handler saw: method, target and body.
  void Start(Limits limits = {}, Handler handler = nullptr) {
    Options options;
    options.limits = limits;
    options.handler = handler ? std::move(handler) : [this](Request& req) {
      ++handled_;
      {
        MutexLock lock(mu_);
        seen_.push_back(req.method + " " + req.target + " " + req.body);
      }
      return Response{.status = 200,
                      .headers = {{"X-Echo", "yes"}},
                      .body = req.method + " " + req.target + " " + req.body};
    };
    auto server = Server::Listen("127.0.0.1", 0, std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    server_->Start();
    port_ = server_->LocalEndpoint().port;
  }

  std::vector<std::string> Seen() {
    MutexLock lock(mu_);
    return seen_;
  }

  std::atomic<int> handled_{0};
  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  // Last, so that it goes first: its handlers write to the members above
  // until it has stopped.
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(FrontTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                "POST /two HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                "GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto answers = conn.ReadResponses(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "GET /one ");
  EXPECT_EQ(answers[1].body, "POST /two abc");
  EXPECT_EQ(answers[2].body, "GET /three ");
  EXPECT_EQ(answers[2].Header("Connection"), "close");
  EXPECT_FALSE(answers[0].Header("Date").empty());
  EXPECT_TRUE(conn.WaitForClose());
}

TEST_F(FrontTest, ABodyIsReadWhateverTheMethodSoItCannotPassForARequest) {
  Start();
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // HEAD has its own test: its answer has no body to tell the two apart.
  for (std::string method : {"GET", "OPTIONS", "TRACE", "DELETE"}) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(
        method + " / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(hidden.size()) +
        "\r\n\r\n" + hidden + "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto answers = conn.ReadResponses(2);
    ASSERT_EQ(answers.size(), 2u) << method;
    EXPECT_EQ(answers[0].body, method + " / " + hidden);
    EXPECT_EQ(answers[1].body, "GET /next ");
  }
  for (const auto& line : Seen()) EXPECT_FALSE(line.starts_with("GET /smuggled")) << line;
}

TEST_F(FrontTest, ChunkedBodyIsJoinedAndTheConnectionKept) {
  Start();
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.Send("PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
                "GET /after HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto answers = conn.ReadResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "PUT /c abcde");
  EXPECT_EQ(answers[1].body, "GET /after ");
}

TEST_F(FrontTest, MalformedChunkLinesAreRefusedWithoutWaitingForTheBodyDeadline) {
  Start();  // the body deadline is a minute: no answer may wait for it
  const std::string head = "PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"first size line", "3\nabc\n0\n\n"},
      {"later size line", "3\r\nabc\r\n2\nde\r\n0\r\n\r\n"},
      {"last chunk", "3\r\nabc\r\n0\n\n"},
      {"trailer", "0\r\nX-T: t\n\r\n"},
      {"end of chunk data", "3\r\nabc\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(head + c.body));
    auto answers = conn.ReadResponses(1, std::chrono::seconds(5));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].body, "malformed chunked body");
    EXPECT_TRUE(conn.WaitForClose());
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(FrontTest, HeadAnswersCarryTheLengthButNoBody) {
  Start();
  RawConnection conn(port_);
  // Its body is read like any other, so the GET is the only other request.
  ASSERT_TRUE(
      conn.Send("HEAD /h HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nGET "
                "GET /g HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const std::string raw = conn.ReadUntilClose();
  const std::size_t second = raw.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  const std::string head = raw.substr(0, second);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("GET /g ")) << raw;
}

TEST_F(FrontTest, FileBodiesAreSentWholeAndTheConnectionGoesOn) {
  testing::TempDir dir;
  const auto path = dir.path() / "big.bin";
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  testing::WriteFile(path, content + "beyond the announced length");
  std::atomic<bool> released{false};
  Start({}, [&](Request& req) {
    if (req.target == "/small") return Response{.body = "small"};
    auto hold = std::shared_ptr<void>(nullptr, [&](void*) { released = true; });
    return Response{
        .file = std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY), content.size(), hold)};
  });
  HttpClient client("127.0.0.1", port_);
  client.SetKeepAlive(true);
  auto res = client.Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(res->body == content);
  EXPECT_TRUE(testing::WaitUntil([&] { return released.load(); }));
  auto head = client.Do("HEAD", "/file");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head->body.empty());
  auto next = client.Get("/small");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

TEST_F(FrontTest, AbsoluteFormTargetsArriveAsPathAndQuery) {
  Start();
  RawConnection conn(port_);
  ASSERT_TRUE(
      conn.Send("GET http://example.com:8036/x/y?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"
                "GET HTTP://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n"));
  auto answers = conn.ReadResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "GET /x/y?q=1 ");
  EXPECT_EQ(answers[1].body, "GET / ");
}

TEST_F(FrontTest, ExpectContinueGetsAnInterimAnswerBeforeTheBodyIsSent) {
  Start();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send(
      "POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn.ReadResponses(1);
  ASSERT_EQ(interim.size(), 1u);
  EXPECT_EQ(interim[0].status, 100);
  ASSERT_TRUE(conn.Send("body"));
  auto answers = conn.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "POST /e body");
}

TEST_F(FrontTest, ABodyOverTheLimitIsRefusedBeforeItIsSent) {
  Limits limits;
  limits.max_body_bytes = 1024;
  Start(limits);
  RawConnection conn(port_);
  // 600 MB announced; not a byte of it is sent, and the answer comes anyway.
  ASSERT_TRUE(conn.Send("POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: 629145600\r\n\r\n"));
  auto answers = conn.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 413);
  EXPECT_EQ(answers[0].body, "request body exceeds 1024 bytes");
  EXPECT_EQ(answers[0].Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitForClose());
  EXPECT_EQ(handled_.load(), 0);

  // A chunked body is refused once it passes the limit, without its end.
  RawConnection chunked(port_);
  ASSERT_TRUE(
      chunked.Send("POST /big HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "400\r\n" +
                   std::string(1024, 'x') + "\r\n1\r\n"));
  answers = chunked.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 413);
}

TEST_F(FrontTest, TooManyOrTooLargeHeadersAndLongTargetsAreRefused) {
  Limits limits;
  limits.max_header_count = 5;
  limits.max_header_bytes = 2048;
  limits.max_target_bytes = 256;
  Start(limits);
  struct Case {
    std::string name;
    std::string head;
    int status;
    std::string message;
  };
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 5; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const Case cases[] = {
      {"header count", many + "\r\n", 431, "more than 5 request header fields"},
      {"header bytes", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
       431, "request header fields exceed 2048 bytes"},
      {"target", "GET /" + std::string(300, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414,
       "request target exceeds 256 bytes"},
      {"request line beyond the head limit", "GET /" + std::string(4000, 't'), 414,
       "request target exceeds 256 bytes"},
  };
  for (const Case& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.head));
    auto answers = conn.ReadResponses(1);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name;
    EXPECT_EQ(answers[0].body, c.message) << c.name;
    EXPECT_TRUE(conn.WaitForClose()) << c.name;
  }
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(FrontTest, SilentAndSlowConnectionsAreClosedAndDelayNobody) {
  Limits limits;
  limits.loop_threads = 1;
  limits.read_header_timeout = milliseconds(300);
  limits.idle_timeout = milliseconds(200);
  Start(limits);
  // Kept alive after an answer, then silent: closed after the idle time.
  RawConnection kept(port_);
  ASSERT_TRUE(kept.Send("GET /k HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(kept.ReadResponses(1).size(), 1u);
  std::vector<std::unique_ptr<RawConnection>> silent, slow;
  for (int i = 0; i < 8; ++i) silent.push_back(std::make_unique<RawConnection>(port_));
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHo"));
  }
  // One event loop serves them all, and still a new client is answered.
  HttpClient client("127.0.0.1", port_);
  client.SetTimeout(std::chrono::seconds(5));
  const auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/new");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET /new ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The head deadline counts for the whole head, not for each read.
  for (auto& s : slow) ASSERT_TRUE(s->Send("s"));
  for (auto& s : slow) EXPECT_TRUE(s->WaitForClose());
  for (auto& s : silent) EXPECT_TRUE(s->WaitForClose());
  EXPECT_TRUE(kept.WaitForClose());
  EXPECT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(FrontTest, AHandlerMayTakeLongerThanTheReadDeadlines) {
  Limits limits;
  limits.read_header_timeout = milliseconds(100);
  limits.read_body_timeout = milliseconds(100);
  limits.idle_timeout = milliseconds(100);
  Gate gate;
  std::atomic<int> entered{0};
  Start(limits, [&](Request&) {
    ++entered;
    gate.Wait();
    return Response{.body = "slow but whole"};
  });
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  // Well past every read deadline, the connection is still open.
  EXPECT_FALSE(conn.WaitForClose(milliseconds(400)));
  gate.Open();
  auto answers = conn.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "slow but whole");
}

// Work done for a client that has gone is work for nobody: its handler's
// context ends when the connection closes, while a client that merely
// sends its next request (pipelined) keeps the first one's work going.
TEST_F(FrontTest, AClientThatHangsUpEndsItsHandlersContext) {
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};
  Start({}, [&](Request& req) {
    ++entered;
    if (req.target == "/wait") {
      if (req.ctx.Done().WaitFor(std::chrono::seconds(30))) ++ended;
      return Response{.body = "waited"};
    }
    // Long enough for the next request to arrive behind it.
    const bool cut = req.ctx.Done().WaitFor(milliseconds(300));
    return Response{.body = cut ? "cut" : "whole"};
  });
  {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load() == 1; }, std::chrono::seconds(5)));

  RawConnection pipelined(port_);
  ASSERT_TRUE(pipelined.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 2; }));
  ASSERT_TRUE(pipelined.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto answers = pipelined.ReadResponses(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "whole");
  EXPECT_EQ(answers[1].body, "whole");
}

TEST_F(FrontTest, AtTheCapANewConnectionTakesThePlaceOfTheOneWaitingLongest) {
  Limits limits;
  limits.max_connections = 2;
  limits.overload_start_percent = 100;  // the time-outs stay as they are
  Gate gate;
  std::atomic<int> holding{0};
  Start(limits, [&](Request& req) {
    if (req.target == "/hold") {
      ++holding;
      gate.Wait();
    }
    return Response{.body = req.target};
  });
  RawConnection a(port_);
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 1; }));
  RawConnection b(port_);
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 2; }));
  // "a" has waited longest for a request: it makes room.
  RawConnection c(port_);
  EXPECT_TRUE(a.WaitForClose());
  ASSERT_TRUE(c.Send("GET /c HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto answers = c.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "/c");
  EXPECT_FALSE(b.WaitForClose(milliseconds(100)));

  // With every connection busy, none waits: a new one is closed at once.
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c.Send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return holding.load() == 2; }));
  ASSERT_EQ(server_->OpenConnections(), 2);
  RawConnection d(port_);
  EXPECT_TRUE(d.WaitForClose());
  gate.Open();
  EXPECT_EQ(b.ReadResponses(1).size(), 1u);
  EXPECT_EQ(c.ReadResponses(1).size(), 1u);
}

TEST_F(FrontTest, NearTheCapHeadAndIdleTimeoutsShrink) {
  Limits limits;
  limits.loop_threads = 1;
  limits.max_connections = 4;
  limits.overload_start_percent = 50;
  limits.overload_timeout = milliseconds(200);
  Start(limits);  // head and idle time-outs of a minute
  // Connections reading a body hold their place: no overload time-out
  // applies to them.
  auto hold = [&](int n) {
    std::vector<std::unique_ptr<RawConnection>> busy;
    for (int i = 0; i < n; ++i) {
      busy.push_back(std::make_unique<RawConnection>(port_));
      EXPECT_TRUE(busy.back()->Send("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n"));
    }
    return busy;
  };
  struct Case {
    const char* name;
    std::string sent;
    bool answered;
  };
  const Case cases[] = {
      {"idle after an answer", "GET /kept HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"head never finished", "GET /slow HTTP/1.1\r\nHo", false},
      {"silent", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its time-out began at a low load; the load then rises to the cap.
    RawConnection victim(port_);
    if (!c.sent.empty()) {
      ASSERT_TRUE(victim.Send(c.sent));
    }
    if (c.answered) {
      ASSERT_EQ(victim.ReadResponses(1).size(), 1u);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    auto busy = hold(3);
    EXPECT_TRUE(victim.WaitForClose(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 3; }));
    busy.clear();
    ASSERT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() == 0; }));
  }
  // At the share where shrinking starts, the time-outs are as configured.
  RawConnection calm(port_);
  ASSERT_TRUE(calm.Send("GET /calm HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(calm.ReadResponses(1).size(), 1u);
  auto busy = hold(1);
  EXPECT_FALSE(calm.WaitForClose(milliseconds(800)));
}

TEST_F(FrontTest, AClientHoldingMoreIdleConnectionsThanTheCapShutsNoOneOut) {
  Limits limits;
  limits.max_connections = 64;
  Start(limits);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    if (i % 2 == 0) {  // half of them kept alive after an answer, half silent
      ASSERT_TRUE(held.back()->Send("GET /held HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() >= 60; }));
  for (int i = 0; i < 5; ++i) {
    HttpClient client("127.0.0.1", port_);
    client.SetTimeout(std::chrono::seconds(5));
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/ping");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->body, "GET /ping ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return server_->OpenConnections() <= 64; }));
}

TEST_F(FrontTest, AFullHandlerPoolAnswers503AtOnce) {
  Limits limits;
  limits.handler_threads = 1;
  limits.max_queued_requests = 0;
  Gate gate;
  std::atomic<int> entered{0};
  Start(limits, [&](Request&) {
    ++entered;
    gate.Wait();
    return Response{.status = 200, .body = "late"};
  });
  RawConnection busy(port_);
  ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  HttpClient client("127.0.0.1", port_);
  auto refused = client.Get("/other");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "the server is busy; try again later");
  gate.Open();
  auto answers = busy.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "late");
}

// The name of the calling thread.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(FrontTest, RequestsThatCannotBlockAreAnsweredByTheEventLoopEvenWithAFullPool) {
  Limits limits;
  limits.handler_threads = 1;
  limits.max_queued_requests = 0;
  Gate gate;
  std::atomic<int> entered{0};
  Options options;
  options.limits = limits;
  options.handler = [&](Request& req) {
    if (req.target == "/busy") {
      ++entered;
      gate.Wait();
    }
    return Response{.status = 200,
                    .body = ThreadName() + (req.on_event_loop ? " on the loop" : "")};
  };
  options.answers_inline = [](const Request& req) {
    if (req.target == "/throws") throw std::runtime_error("no answer");
    return req.target == "/inline";
  };
  auto server = Server::Listen("127.0.0.1", 0, std::move(options));
  ASSERT_TRUE(server);
  server_ = std::move(*server);
  server_->Start();
  port_ = server_->LocalEndpoint().port;

  RawConnection busy(port_);
  ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  HttpClient client("127.0.0.1", port_);
  for (int i = 0; i < 3; ++i) {  // kept alive, the connection goes on
    auto inline_answer = client.Get("/inline");
    ASSERT_TRUE(inline_answer);
    EXPECT_EQ(inline_answer->status, 200);
    EXPECT_EQ(inline_answer->body, "http-loop on the loop");
  }
  // The others wait for the pool, and a predicate that fails leaves the
  // request to it.
  for (const char* target : {"/other", "/throws"}) {
    auto refused = client.Get(target);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << target;
  }
  gate.Open();
  auto answers = busy.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "http-handler");
}

TEST_F(FrontTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  Gate gate;
  std::atomic<int> entered{0};
  // One loop: the stop reaches the running request's loop when the idle
  // connection's close shows it has begun.
  Limits limits;
  limits.loop_threads = 1;
  Start(limits, [&](Request&) {
    ++entered;
    gate.Wait();
    return Response{.status = 200, .body = "finished"};
  });
  RawConnection idle(port_);
  RawConnection running(port_);
  ASSERT_TRUE(running.Send("GET /r HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  std::atomic<bool> clean{false};
  TaskGroup stopper;
  stopper.Go("stopper", [&] {
    clean = server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  EXPECT_TRUE(idle.WaitForClose());
  gate.Open();
  auto answers = running.ReadResponses(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "finished");
  EXPECT_EQ(answers[0].Header("Connection"), "close");
  stopper.Wait();
  EXPECT_TRUE(clean.load());
  // The port is closed.
  EXPECT_THROW(RawConnection late(port_), std::runtime_error);
}

TEST_F(FrontTest, ShutdownGivesUpOnAHungHandlerAtItsDeadline) {
  Gate gate;
  std::atomic<bool> cancelled{false};
  std::atomic<int> entered{0};
  Start({}, [&](Request& req) {
    ++entered;
    req.ctx.Done().Wait();
    cancelled = true;
    gate.Wait();
    return Response{};
  });
  RawConnection hung(port_);
  ASSERT_TRUE(hung.Send("GET /h HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Shutdown(start + milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(hung.WaitForClose());
  EXPECT_TRUE(testing::WaitUntil([&] { return cancelled.load(); }));
  gate.Open();
  server_.reset();  // joins the handler thread
}

TEST_F(FrontTest, HandlerFailuresAndUnsafeHeaderValuesAreContained) {
  Start({}, [](Request& req) -> Response {
    if (req.target == "/throw") throw std::runtime_error("boom");
    return Response{.status = 200,
                    .headers = {{"X-Split", "a\r\nSet-Cookie: evil=1"},
                                {"Bad Name", "x"},
                                {"Content-Length", "999"}},
                    .body = "ok"};
  });
  HttpClient client("127.0.0.1", port_);
  auto thrown = client.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  auto res = client.Get("/fine");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->Header("X-Split"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(testing::HasHeader(res->headers, "Set-Cookie"));
}

TEST_F(FrontTest, Http2ConnectionsAreHandedOver) {
  std::atomic<int> handed{-1};
  Options options;
  options.handler = [](Request&) { return Response{.body = "h1"}; };
  options.http2_handoff = [&](int fd) { handed = fd; };
  auto server = Server::Listen("127.0.0.1", 0, std::move(options));
  ASSERT_TRUE(server);
  (*server)->Start();
  const int port = (*server)->LocalEndpoint().port;
  RawConnection h2(port);
  // The preface in two pieces: the first decides nothing yet.
  ASSERT_TRUE(h2.Send("PRI * HTTP/2.0\r\n"));
  ASSERT_TRUE(h2.Send("\r\nSM\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil([&] { return handed.load() >= 0; }));
  ::close(handed.load());
  HttpClient client("127.0.0.1", port);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "h1");
}

TEST(FrontListenTest, ReportsTheBoundPortAndBindFailures) {
  testing::BusyLoopbackPort busy;
  Options options;
  options.handler = [](Request&) { return Response{}; };
  auto taken = Server::Listen("127.0.0.1", busy.port(), options);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(busy.port()) +
                                         ": bind: address already in use");
  auto any = Server::Listen("127.0.0.1", 0, options);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)->LocalEndpoint().ip, "127.0.0.1");
  EXPECT_NE((*any)->LocalEndpoint().port, 0);

  Options bad = options;
  bad.limits.max_connections = 0;
  auto refused = Server::Listen("127.0.0.1", 0, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "max_connections must be at least 1");
}

// An empty host listens on every interface, IPv6 ones included.
TEST(FrontListenTest, AnEmptyHostListensOnEveryInterface) {
  Options options;
  options.handler = [](Request&) { return Response{.body = "any"}; };
  auto server = Server::Listen("", 0, std::move(options));
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Start();
  const Endpoint bound = (*server)->LocalEndpoint();
  EXPECT_EQ(bound.ip, "::");
  HttpClient client("127.0.0.1", bound.port);
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "any");

  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(bound.port));
  addr.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ::close(fd);
}

TEST(ClassifyPrefaceTest, TellsHttp2FromHttp1) {
  EXPECT_EQ(ClassifyPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), Preface::kHttp2);
  EXPECT_EQ(ClassifyPreface("PRI * HTTP/2"), Preface::kUndecided);
  EXPECT_EQ(ClassifyPreface(""), Preface::kUndecided);
  EXPECT_EQ(ClassifyPreface("GET / HTTP/1.1"), Preface::kHttp1);
}

TEST(UrlTest, UnescapesAndSplitsQueries) {
  EXPECT_EQ(Unescape("/a%20b%2Fc%zz%4"), "/a b/c%zz%4");
  EXPECT_EQ(Unescape("a+b"), "a+b");
  EXPECT_EQ(Unescape("a+b", true), "a b");
  EXPECT_EQ(TargetPath("/p?q=1"), "/p");
  EXPECT_EQ(TargetQuery("/p?q=1"), "q=1");
  EXPECT_EQ(TargetQuery("/p"), "");
  auto pairs = ParseQuery("a=1&b=x%20y+z&&flag&a=2");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y z"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[3].second, "2");
}

}  // namespace
}  // namespace vantora::httpfront
