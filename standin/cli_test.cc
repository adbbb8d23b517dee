/*
 * Checks the command line from arguments to options, the wording of mistakes, the upload line, and
 * how a join key is found or made. The parsing tests compare whole messages, so rewording one in
 * the parser means changing its row here. The join key tests work on real files in a temporary
 * folder and hand a parsed CommandLine on to ResolveJoinKey.
 */
#include "standin/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commons/testing/testing.h"

namespace vantora::standin {
namespace {

TEST(CommandLineTest, DefaultsAndEveryOption) {
  auto none = ParseCommandLine({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->options.port, 8046);
  EXPECT_EQ(none->options.host, "127.0.0.1");
  EXPECT_EQ(none->options.data_dir, "standin-data");
  EXPECT_FALSE(none->help);

  // Mixes the two spellings "--host=::1" and "--port 0", and gives --service once in each, to show
  // that both reach the same code and that the ids add up in order. --join-key-file is left out
  // because it cannot be combined with --join-key.
  auto all = ParseCommandLine({"--port",
                               "0",
                               "--host=::1",
                               "--data-dir",
                               "/tmp/d",
                               "--join-key",
                               "00ff",
                               "--repository-version",
                               "7.21.9",
                               "--saas",
                               "--instance-id",
                               "n_1",
                               "--service",
                               "kqart@a",
                               "--service=kqdv@b",
                               "--config",
                               "logshipping.config={\"enabled\":true}",
                               "--keep-alive",
                               "250ms",
                               "--admin-token-lifetime=2m",
                               "--quiet",
                               "--print-uploads"});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  const Options& o = all->options;
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.data_dir, "/tmp/d");
  EXPECT_EQ(o.join_key, "00ff");
  EXPECT_EQ(o.repository_version, "7.21.9");
  EXPECT_TRUE(o.saas);
  EXPECT_EQ(o.instance_id, "n_1");
  EXPECT_EQ(o.router_services, (std::vector<std::string>{"kqart@a", "kqdv@b"}));
  // The value is compared as text: the parser checks the JSON but stores it as it was written.
  EXPECT_EQ(o.config.at("logshipping.config"), R"({"enabled":true})");
  EXPECT_EQ(o.keep_alive_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o.admin_token_lifetime, std::chrono::seconds(120));
  EXPECT_TRUE(all->quiet);
  EXPECT_TRUE(all->print_uploads);
  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
}

TEST(CommandLineTest, UploadLinesSayWhatCameAndWhereItIs) {
  UploadRecord log;
  log.id = "000001";
  log.file_name = "a.log.gz";
  log.fields = {{"productName", "Depovault"}};
  log.size = 12;
  log.stored = "/d/uploads/000001/logFile/a.log.gz";
  // A copy of the first record; the "type" field added next replaces the word "log" in its line,
  // and the tenant adds a phrase of its own.
  UploadRecord usage = log;
  usage.fields["type"] = "metrics";
  usage.tenant_id = "t1";
  UploadRecord hostile = log;
  // The bytes after "x" are the terminal sequence that clears the screen. The expected line has a
  // backslash and "x1b" as plain characters instead, and the tenant's line break likewise appears
  // as a visible \n.
  hostile.file_name = "x\x1b[2J.gz";
  hostile.tenant_id = "t\n2";
  struct Case {
    // A reference, so the three records above must outlive the array, as they do here.
    const UploadRecord& upload;
    std::string line;
  };
  const Case cases[] = {
      {log, R"(upload 000001: log file "a.log.gz" of "Depovault", 12 bytes, stored in )"
            "/d/uploads/000001/logFile/a.log.gz"},
      {usage, R"(upload 000001: metrics file "a.log.gz" of "Depovault" for tenant "t1", 12 bytes, )"
              "stored in /d/uploads/000001/logFile/a.log.gz"},
      {hostile, R"(upload 000001: log file "x\x1b[2J.gz" of "Depovault" for tenant "t\n2", 12 )"
                "bytes, stored in /d/uploads/000001/logFile/a.log.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(UploadLine(c.upload), c.line);
}

TEST(CommandLineTest, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several rows sit just past a rule: 65536 is one above the highest port, "abc" has valid digits
  // but an odd number of them, and 500ms is a proper duration that comes to zero whole seconds.
  const Case cases[] = {
      {{"--port", "80a"}, "--port \"80a\" is not a port number (0 to 65535)"},
      {{"--port", "65536"}, "--port \"65536\" is not a port number (0 to 65535)"},
      {{"--port"}, "--port needs a value"},
      {{"--host", "0.0.0.0"}, "--host \"0.0.0.0\" is not a loopback address"},
      {{"--join-key", "xyz"}, "--join-key must be hexadecimal digits of even length"},
      {{"--join-key", "abc"}, "--join-key must be hexadecimal digits of even length"},
      {{"--join-key", "00", "--join-key-file", "k"},
       "give --join-key or --join-key-file, not both"},
      {{"--service", "kqdv"}, "--service \"kqdv\" is not a service id (type@instance)"},
      {{"--instance-id", "a.b"},
       "--instance-id \"a.b\" may hold only letters, digits, \"_\" and \"-\""},
      {{"--config", "k"}, "--config \"k\" is not KEY=JSON"},
      {{"--config", "k={"}, "--config \"k\": the value is not JSON"},
      {{"--keep-alive", "5"}, "--keep-alive \"5\" is not a duration such as 500ms, 5s, 2m or 1h"},
      {{"--keep-alive", "0s"}, "--keep-alive \"0s\" is not a duration such as 500ms, 5s, 2m or 1h"},
      {{"--admin-token-lifetime", "500ms"}, "--admin-token-lifetime must be at least 1s"},
      {{"--saas=yes"}, "--saas takes no value"},
      {{"--verbose"}, "unknown argument \"--verbose\""},
      {{"8046"}, "unknown argument \"8046\""},
  };
  for (const auto& c : cases) {
    auto cli = ParseCommandLine(c.args);
    // The expected message is printed to show which row was wrongly accepted. The assertion ends
    // the test there, as there would be no error to inspect.
    ASSERT_FALSE(cli.has_value()) << c.message;
    EXPECT_EQ(cli.error().Message(), c.message);
    EXPECT_TRUE(cli.error().Is(kInvalidArgument));
  }
}

TEST(JoinKeyFileTest, GeneratesAnOwnerOnlyKeyOnceAndReusesIt) {
  vantora::testing::TempDir dir;
  // The folder "d" does not exist yet, so generating the key also has to create it.
  CommandLine cli = ParseCommandLine({"--data-dir", (dir.path() / "d").string()}).value();
  std::string note;
  auto key = ResolveJoinKey(cli, &note);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  // 32 random bytes written as two hexadecimal digits each.
  EXPECT_EQ(key->size(), 64u);
  const auto file = dir.path() / "d" / "join.key";
  EXPECT_NE(note.find(file.string()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::string again_note;
  // The second call finds the file and takes the reading branch: the same key comes back, and the
  // note stays empty because nothing was generated.
  EXPECT_EQ(ResolveJoinKey(cli, &again_note).value(), *key);
  EXPECT_TRUE(again_note.empty());
}

TEST(JoinKeyFileTest, ReadsAGivenFileAndRefusesABadOne) {
  vantora::testing::TempDir dir;
  // Blanks on both sides and mixed case: trimming has to remove the former, and the key must come
  // back with its case unchanged.
  vantora::testing::WriteFile(dir.path() / "good", "  00AAff \n");
  vantora::testing::WriteFile(dir.path() / "bad", "not hex\n");
  auto good = ParseCommandLine({"--join-key-file", (dir.path() / "good").string()}).value();
  EXPECT_EQ(ResolveJoinKey(good, nullptr).value(), "00AAff");
  auto bad = ParseCommandLine({"--join-key-file", (dir.path() / "bad").string()}).value();
  EXPECT_FALSE(ResolveJoinKey(bad, nullptr).has_value());
  // This path does not exist. Since it was named explicitly, the outcome must be a read error and
  // not a newly generated key.
  auto missing = ParseCommandLine({"--join-key-file", (dir.path() / "none").string()}).value();
  auto err = ResolveJoinKey(missing, nullptr);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().Message().find("cannot read the join key"), std::string::npos);
  // A key on the command line is returned directly, without a look at the data folder.
  auto given = ParseCommandLine({"--join-key", "0a0b"}).value();
  EXPECT_EQ(ResolveJoinKey(given, nullptr).value(), "0a0b");
}

}  // namespace
}  // namespace vantora::standin
