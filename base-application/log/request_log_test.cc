/*
 * The tests format whole request lines from a fake request and compare the text, then check how
 * the client IP and the other fields are taken from a gRPC call. Everything goes through
 * FormatRequestLine, GrpcClientIP and the getters, so no logger is needed. The times are fixed,
 * which makes the expected lines exact.
 */
#include "base-application/log/request_log.h"

#include <gtest/gtest.h>

#include "base-application/opentracing/tracer.h"

namespace vantora::baseapp::log {
namespace {

using std::chrono::microseconds;

struct FakeRequest : LoggableRequest {
  std::string GetClientIP() const override { return "127.0.0.1"; }
  TimePoint GetEndTime() const override { return end; }
  std::string GetMethod() const override { return method; }
  std::string_view GetPath() const override { return path; }
  std::int64_t GetRequestContentLength() const override { return req_len; }
  std::int64_t GetResponseContentLength() const override { return res_len; }
  int GetResponseStatusCode() const override { return 200; }
  TimePoint GetStartTime() const override { return start; }
  std::string_view GetUserAgent() const override { return "curl/8.5.0"; }
  std::string GetUserName() const override { return user; }

  TimePoint start;
  TimePoint end;
  // Lower case, so that the GET in the expected lines proves the upper-casing.
  std::string method = "get";
  std::string path = "/api/v1/system/ping";
  std::string user;
  std::int64_t req_len = 0;
  std::int64_t res_len = 2;
};

TEST(RequestLogTest, LineFormat) {
  // 10:20:30.1239 must print the milliseconds 123, and 1.9 ms counts as 1.
  FakeRequest r;
  r.end = TimePoint(microseconds(1767608430123900));
  r.start = r.end - microseconds(1900);
  r.user = "admin";
  Context ctx = WithValue(Context::Background(), opentracing::kTraceIdKey,
                          std::string("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(FormatRequestLine(ctx, r),
            "2026-01-05T10:20:30.123Z|0123456789abcdef0123456789abcdef|127.0.0.1|admin|GET|"
            "/api/v1/system/ping|200|2|0|1|curl/8.5.0");
}

// A missing trace id leaves its field empty between two pipes, so the later fields keep their
// positions. The lengths of -1 are printed as they are, and 400 microseconds count as 0 ms.
TEST(RequestLogTest, AnonymousNoTraceIdAndUndeclaredLengths) {
  FakeRequest r;
  r.end = TimePoint(microseconds(1767608430000400));
  r.start = r.end - microseconds(400);
  r.req_len = -1;
  r.res_len = -1;
  EXPECT_EQ(FormatRequestLine(Context::Background(), r),
            "2026-01-05T10:20:30.000Z||127.0.0.1|anonymous|GET|/api/v1/system/ping|200|-1|-1|0|"
            "curl/8.5.0");
}

TEST(RequestLogTest, FieldsCannotSplitTheLineOrFakeAnEscape) {
  struct Case {
    std::string path;
    std::string logged;
  };
  // Well-formed UTF-8 passes unchanged, while bytes that do not form a character are escaped one
  // by one: e2 82 ac is kept, but e2 82 without its last byte becomes \xe2\x82.
  const Case cases[] = {
      {"/a\nb\rc", "/a\\x0ab\\x0dc"},
      // A client's literal backslash escape stays apart from a real one.
      {"/a\\x0ab", "/a\\\\x0ab"},
      {"/a|b\x7f", "/a|b\\x7f"},
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"/\xc0\xaf", "/\\xc0\\xaf"},                    // overlong "/"
      {"/\xed\xa0\x80", "/\\xed\\xa0\\x80"},           // a surrogate
      {"/\xf4\x90\x80\x80", "/\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"/\xe2\x82", "/\\xe2\\x82"},                    // cut short
  };
  for (const Case& c : cases) {
    FakeRequest r;
    r.path = c.path;
    const std::string line = FormatRequestLine(Context::Background(), r);
    // The neighbouring fields are part of the search, so the path field must match from end to
    // end.
    EXPECT_NE(line.find("|GET|" + c.logged + "|200|"), std::string::npos) << line;
  }
  // The method is upper-cased before it is escaped.
  FakeRequest odd;
  // Escaping first would turn the expected \x01 into \X01.
  odd.method = "pro\x01pfind";
  EXPECT_NE(FormatRequestLine(Context::Background(), odd).find("|PRO\\x01PFIND|"),
            std::string::npos);
}

TEST(RequestLogTest, GrpcClientIp) {
  const std::string peer = "ipv4:192.168.1.7:5000";
  // The header value is returned whole, not cut at the comma.
  EXPECT_EQ(GrpcClientIP(GrpcMetadata{{"x-forwarded-for", {"10.0.0.1, 10.0.0.2"}}}, peer),
            "10.0.0.1, 10.0.0.2");
  // A blank x-forwarded-for ends the header search, so x-real-ip is not consulted and the peer
  // answers. Only an absent header or one without values lets the search go on, as in the next
  // check.
  EXPECT_EQ(
      GrpcClientIP(GrpcMetadata{{"x-forwarded-for", {"  "}}, {"x-real-ip", {"9.9.9.9"}}}, peer),
      "192.168.1.7");
  EXPECT_EQ(GrpcClientIP(GrpcMetadata{{"x-real-ip", {"9.9.9.9"}}}, peer), "9.9.9.9");
  // The last colon cuts off the port, leaving [::1], and then the brackets are removed.
  EXPECT_EQ(GrpcClientIP(std::nullopt, std::string("ipv6:[::1]:80")), "::1");
  EXPECT_EQ(GrpcClientIP(std::nullopt, std::nullopt), "");
}

TEST(RequestLogTest, GrpcViewAnswers) {
  GrpcCallInfo info;
  info.full_method = "/pkg.Service/Method";
  info.metadata = GrpcMetadata{{"user-agent", {"grpc-c++/1.51"}}};
  info.status_code = 2;
  // Both objects take their own copy of info, so the views they return point into that copy. The
  // flag changes only the method text.
  GrpcLoggableRequest unary(info, false);
  GrpcLoggableRequest stream(info, true);
  EXPECT_EQ(unary.GetMethod(), "--UNA");
  EXPECT_EQ(stream.GetMethod(), "--CST");
  EXPECT_EQ(unary.GetPath(), "/pkg.Service/Method");
  EXPECT_EQ(unary.GetUserAgent(), "grpc-c++/1.51");
  EXPECT_EQ(unary.GetResponseStatusCode(), 2);
  EXPECT_EQ(unary.GetRequestContentLength(), -1);
}

}  // namespace
}  // namespace vantora::baseapp::log
