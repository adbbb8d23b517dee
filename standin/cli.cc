/*
 * Turns the program's arguments into checked options, finds or makes the join key, and formats the
 * help text and upload lines. ParseCommandLine walks the arguments once, stops at the first
 * mistake and touches no files. ResolveJoinKey then takes its result and does the file work, so it
 * has to come after parsing. Numbers and durations go through small parsers that accept the whole
 * text or nothing.
 */
#include "standin/cli.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "commons/pkg/core/format.h"
#include "commons/pkg/crypto/encoding.h"
#include "standin/join.h"

namespace vantora::standin {
namespace {

// Marks the error as kInvalidArgument, which sets a user's mistake apart from the failures of
// reading, generating or writing a key, which are built without that code.
Error Bad(std::string message) { return Error(std::move(message), kInvalidArgument); }

// std::from_chars skips no blanks and takes no leading "+", and a number too large for long long
// comes back as an error. Comparing `end` refuses trailing text: "80a" stops after "80" and gives
// nullopt.
std::optional<long long> ParseInt(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "500ms", "5s", "2m", "1h".
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    long long ms;
  };
  // "ms" must be tried before "s" and "m": "500ms" also ends in "s", and cutting only that would
  // leave "500m", which is no number. The size check demands at least one character before the
  // unit.
  for (Unit u : {Unit{"ms", 1}, Unit{"s", 1000}, Unit{"m", 60'000}, Unit{"h", 3'600'000}}) {
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      auto n = ParseInt(text.substr(0, text.size() - u.suffix.size()));
      // A matching unit settles the outcome, so a bad number is refused here without trying the
      // remaining units. Zero passes; the caller refuses it.
      if (!n || *n < 0) return std::nullopt;
      return std::chrono::milliseconds(*n * u.ms);
    }
  }
  return std::nullopt;
}

std::string Trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  // Text of blanks only has no first character to keep and gives an empty string. For "  00AAff
  // \n" first is 2 and last is 7, so six characters are kept.
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

}  // namespace

// The defaults in this text are literals, so a change to kDefaultPort or to the data folder set in
// ParseCommandLine has to be repeated here.
std::string Usage() {
  return R"(Usage: vantora-standin [options]

Runs a stand-in of the platform on one loopback port: the local router, the
Access service and the repository manager, answering HTTP/1.1 REST and gRPC.

Options:
  --port N                 port to answer on (default 8046; 0 picks a free one)
  --host H                 loopback address to bind (default 127.0.0.1)
  --data-dir DIR           folder for uploads and the generated join key
                           (default ./standin-data)
  --join-key HEX           join key the Access service checks joins with
  --join-key-file FILE     read the join key from FILE instead
                           (without either: DIR/join.key, made when missing)
  --repository-version V   version the repository manager reports (default 7.104.2)
  --saas                   the repository manager reports a SaaS deployment
  --instance-id ID         instance id of the platform's services (default standin)
  --service ID             a service id the router health lists (repeatable;
                           default: the repository manager and Access service)
  --config KEY=JSON        a platform configuration value at start (repeatable)
  --keep-alive DURATION    keep-alive interval of streams (default 5s)
  --admin-token-lifetime DURATION
                           lifetime of service admin tokens (default 1h)
  --quiet                  no request lines on standard output
  --print-uploads          a line per stored upload, naming where it is
                           (also with --quiet)
  --help                   this text

Durations are written like 500ms, 5s, 2m or 1h. The program stops on SIGTERM
or SIGINT.
)";
}

// A repeated option overrides its earlier value, except that --service adds to a list and --config
// replaces only the same key. --help does not end the loop, so a mistake after it is still
// reported.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cli;
  cli.options.port = kDefaultPort;
  cli.options.data_dir = "standin-data";
  bool join_key_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits "--port=0" at the first "=", so a value may hold further ones, as in
    // --config=KEY=JSON. An argument without the leading "--" is left whole.
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Consumes the following argument by advancing the loop's own `i`, so each option may call it
    // only once. Whatever comes next is taken, even if it looks like an option. "--name=" gives an
    // empty value, not a missing one.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return std::unexpected(Bad(Format("%s needs a value", name)));
      return args[++i];
    };
    // Without this check "--saas=no" would switch the option on, because its value would go
    // unread.
    auto flag = [&]() -> Status {
      if (inline_value) return std::unexpected(Bad(Format("%s takes no value", name)));
      return OkStatus();
    };

    if (name == "--help" || name == "-h") {
      if (auto st = flag(); !st) return std::unexpected(st.error());
      cli.help = true;
    } else if (name == "--saas") {
      if (auto st = flag(); !st) return std::unexpected(st.error());
      cli.options.saas = true;
    } else if (name == "--quiet") {
      if (auto st = flag(); !st) return std::unexpected(st.error());
      cli.quiet = true;
    } else if (name == "--print-uploads") {
      if (auto st = flag(); !st) return std::unexpected(st.error());
      cli.print_uploads = true;
    } else if (name == "--port") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto port = ParseInt(*v);
      // The range is checked while the number is still a long long, so the later cast to int
      // cannot lose anything.
      if (!port || *port < 0 || *port > 65535) {
        return std::unexpected(Bad(Format("--port %q is not a port number (0 to 65535)", *v)));
      }
      cli.options.port = static_cast<int>(*port);
    } else if (name == "--host") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (*v != "localhost" && *v != "::1" && !v->starts_with("127.")) {
        return std::unexpected(Bad(Format("--host %q is not a loopback address", *v)));
      }
      cli.options.host = *v;
    } else if (name == "--data-dir") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(Bad("--data-dir must not be empty"));
      cli.options.data_dir = *v;
    } else if (name == "--join-key") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // Decoding serves only as a check; the key is kept as typed, letter case included. An empty
      // one is refused because ResolveJoinKey reads an empty join_key as not given.
      if (v->empty() || !crypto::HexDecode(*v)) {
        return std::unexpected(Bad("--join-key must be hexadecimal digits of even length"));
      }
      cli.options.join_key = *v;
      join_key_given = true;
    } else if (name == "--join-key-file") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      cli.join_key_file = *v;
    } else if (name == "--repository-version") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (v->empty()) return std::unexpected(Bad("--repository-version must not be empty"));
      cli.options.repository_version = *v;
    } else if (name == "--instance-id") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // The option carries only the part after "@", so a dummy type is put in front to apply the
      // same rule as for whole service ids.
      if (!IsServiceId("x@" + *v)) {
        return std::unexpected(
            Bad(Format("--instance-id %q may hold only letters, digits, \"_\" and \"-\"", *v)));
      }
      cli.options.instance_id = *v;
    } else if (name == "--service") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      if (!IsServiceId(*v)) {
        return std::unexpected(Bad(Format("--service %q is not a service id (type@instance)", *v)));
      }
      cli.options.router_services.push_back(*v);
    } else if (name == "--config") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      const auto eq = v->find('=');
      // Position 0 would mean an empty key. The first "=" ends the key, so the JSON may contain
      // that character but the key may not.
      if (eq == std::string::npos || eq == 0) {
        return std::unexpected(Bad(Format("--config %q is not KEY=JSON", *v)));
      }
      const std::string json = v->substr(eq + 1);
      // With exceptions turned off, the parser reports bad input as a discarded value. The parsed
      // result is dropped and the text itself is stored.
      if (nlohmann::json::parse(json, nullptr, false).is_discarded()) {
        return std::unexpected(Bad(Format("--config %q: the value is not JSON", v->substr(0, eq))));
      }
      cli.options.config[v->substr(0, eq)] = json;
    } else if (name == "--keep-alive" || name == "--admin-token-lifetime") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto d = ParseDuration(*v);
      if (!d || d->count() == 0) {
        return std::unexpected(
            Bad(Format("%s %q is not a duration such as 500ms, 5s, 2m or 1h", name, *v)));
      }
      if (name == "--keep-alive") {
        cli.options.keep_alive_interval = *d;
      } else {
        // The cast drops fractions of a second: 1500ms becomes 1s and 500ms becomes 0, which the
        // next check refuses. The keep-alive interval stays in milliseconds.
        cli.options.admin_token_lifetime = std::chrono::duration_cast<std::chrono::seconds>(*d);
        if (cli.options.admin_token_lifetime.count() == 0) {
          return std::unexpected(Bad("--admin-token-lifetime must be at least 1s"));
        }
      }
    } else {
      // Nothing has consumed a value at this point, so args[i] is still the argument in question,
      // quoted whole with any "=value" that was cut from `name`.
      return std::unexpected(Bad(Format("unknown argument %q", args[i])));
    }
  }
  // Checked after the loop so that the order of the two options makes no difference.
  if (join_key_given && !cli.join_key_file.empty()) {
    return std::unexpected(Bad("give --join-key or --join-key-file, not both"));
  }
  return cli;
}

// The tenant phrase is formatted separately, so it vanishes as a whole when there is no tenant,
// while a missing productName shows as an empty quoted string. An upload without a "type" field
// counts as a log.
std::string UploadLine(const UploadRecord& upload) {
  std::string kind = "log";
  if (auto type = upload.fields.find("type"); type != upload.fields.end()) kind = type->second;
  auto product = upload.fields.find("productName");
  // Names and the tenant come from the client: quoted, so that no control
  // character reaches the terminal.
  return Format(
      "upload %s: %s file %q of %q%s, %d bytes, stored in %s", upload.id, kind, upload.file_name,
      product == upload.fields.end() ? std::string() : product->second,
      upload.tenant_id.empty() ? std::string() : Format(" for tenant %q", upload.tenant_id),
      upload.size, upload.stored.string());
}

Result<std::string> ResolveJoinKey(const CommandLine& cli, std::string* note) {
  if (!cli.options.join_key.empty()) return cli.options.join_key;
  const bool explicit_file = !cli.join_key_file.empty();
  const std::filesystem::path file =
      explicit_file ? cli.join_key_file : cli.options.data_dir / "join.key";
  std::error_code ec;
  // A file named by the user goes to the reading branch even when it is missing, so a mistyped
  // path is an error and never leads to a new key. Only the default file may be generated.
  if (explicit_file || std::filesystem::exists(file, ec)) {
    std::ifstream in(file);
    std::string key;
    // Only the first line is read. An entirely empty file already fails here, whereas a blank
    // first line gets through and is refused by the check after trimming.
    if (!in || !std::getline(in, key)) {
      return std::unexpected(Error(Format("cannot read the join key from %s", file.string())));
    }
    key = Trimmed(std::move(key));
    if (key.empty() || !crypto::HexDecode(key)) {
      return std::unexpected(Bad(
          Format("the join key in %s is not hexadecimal digits of even length", file.string())));
    }
    return key;
  }
  // The result in `ec` is not looked at: if the folder could not be made, the open below fails and
  // reports it.
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string bytes(32, '\0');
  // RAND_bytes reports success as 1. The 32 bytes become 64 hexadecimal digits.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), 32) != 1) {
    return std::unexpected(Error("cannot generate a join key"));
  }
  const std::string key = crypto::HexEncode(bytes);
  // The key is a secret: the file is made readable by its owner only.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  // O_EXCL makes the open fail if the file has appeared since the check above, so a key written
  // meanwhile by another process is not overwritten.
  if (fd < 0) {
    return std::unexpected(
        Error(Format("cannot write the join key to %s: %s", file.string(), std::strerror(errno))));
  }
  const std::string line = key + "\n";
  // The line has 65 bytes, 64 digits and the newline; a smaller count from write is a failure too.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return std::unexpected(Error(Format("cannot write the join key to %s", file.string())));
  // Set only when a key was generated, so an untouched note tells the caller that the key already
  // existed. A null pointer is accepted.
  if (note != nullptr) *note = Format("generated a join key in %s", file.string());
  return key;
}

}  // namespace vantora::standin
