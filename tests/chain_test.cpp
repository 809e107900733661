// Chains through all seven codecs, in several orders and with repeats, and back again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pipeline/container.h"
#include "tests/support/fake_window.h"
#include "tests/support/testing.h"

namespace dc::test {
namespace {

TEST(Chain, EveryCodecInSeveralOrdersRoundTrips) {
  const auto corpus = CorpusFiles("cantrbry.tar.gz");
  ASSERT_FALSE(corpus.empty()) << "the Canterbury corpus is missing";
  Bytes text;
  for (const auto& file : corpus) {
    if (file.filename() == "alice29.txt") text = ReadFile(file);
  }
  ASSERT_GE(text.size(), 20000u);
  text.resize(20000);
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {
      {"text", text},
      {"random", RandomBytes(3000, 17)},
      {"runs and text",
       [&] {
         Bytes b(5000 + 3000 + 700, 0x41);
         std::copy(text.begin(), text.begin() + 3000, b.begin() + 5000);
         std::fill(b.begin() + 8000, b.end(), 0x00);
         return b;
       }()},
      {"empty", {}},
  };
  // Each chain holds every codec at least once; some hold a codec twice.
  const char* chains[] = {"1234567", "7654321", "5362714", "31427561", "2675143", "64152736"};
  for (const auto& input : inputs) {
    for (const char* chain : chains) {
      TempDir dir;
      EXPECT_TRUE(ChainRoundTrip(dir.Path(), input.data, chain))
          << input.name << " through " << chain;
    }
  }
}

}  // namespace
}  // namespace dc::test
