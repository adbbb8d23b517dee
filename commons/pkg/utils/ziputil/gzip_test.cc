/*
 * Checks the gzip functions by inflating their output with zlib and comparing it with the input.
 * The cases cover how input is cut into pieces, several members in one string, and a sink that
 * fails. Random inputs come from fixed seeds, so each run sees the same bytes.
 */
#include "commons/pkg/utils/ziputil/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::ziputil {
namespace {

// Expects exactly one member: a truncated one ends the loop with a code other than Z_STREAM_END,
// and bytes after the member remain in avail_in.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the member";
  inflateEnd(&z);
  return out;
}

TEST(GzipTest, WritesOneMemberWithoutNameOrTimeWhateverThePieces) {
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i * 7919) + "\n";
  for (const std::string& text : {std::string(), std::string("a"), big}) {
    const std::string whole = Gzip(text);
    // The smallest frame is a 10-byte header and an 8-byte trailer.
    ASSERT_GE(whole.size(), 18u);
    // Magic, deflate, no flags, time 0.
    EXPECT_EQ(whole.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(Gunzip(whole), text);

    std::string pieces;
    GzipWriter gz([&pieces](std::string_view bytes) {
      pieces.append(bytes);
      return OkStatus();
    });
    // For the empty text this loop never runs, so Close alone must write the whole member.
    for (std::size_t off = 0; off < text.size(); off += 1000) {
      ASSERT_TRUE(gz.Write(std::string_view(text).substr(off, 1000)));
    }
    ASSERT_TRUE(gz.Close());
    EXPECT_EQ(pieces, whole) << "the same input gives the same bytes";
  }
}

// Each call appends one whole member after what the output held; empty
// and incompressible inputs included.
TEST(GzipTest, AppendedMembersEachHoldTheirInput) {
  std::mt19937 rng(3);
  std::string noise(300'000, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string inputs[] = {"", std::string(1 << 20, 'a'), noise, "one line\n"};
  std::string out = "kept";
  std::vector<std::size_t> starts;
  for (const auto& input : inputs) {
    starts.push_back(out.size());
    AppendGzipMember(input, out);
  }
  // The closing offset lets member i be cut out as starts[i] up to starts[i + 1], the last one
  // included.
  starts.push_back(out.size());
  EXPECT_EQ(out.substr(0, 4), "kept");
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(Gunzip(std::string_view(out).substr(starts[i], starts[i + 1] - starts[i])), inputs[i])
        << i;
  }
}

TEST(GzipTest, TheFirstSinkErrorEndsTheStream) {
  int calls = 0;
  GzipWriter gz([&calls](std::string_view) -> Status {
    ++calls;
    return std::unexpected(Error("disk full"));
  });
  // Bytes that do not compress, so that output is due before the close.
  std::mt19937 random(7);
  // 1 MiB of noise overflows zlib's own buffers, so the sink is called during Write.
  std::string text(1 << 20, '\0');
  for (char& c : text) c = static_cast<char>(random());
  auto first = gz.Write(text);
  // Close must repeat the stored error without calling the sink again, which is why `calls` stays
  // at 1.
  auto closed = gz.Close();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "disk full");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantora::ziputil
