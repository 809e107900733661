// Damage census: cuts and flips containers of every codec and a few chains and counts how many
// of the damaged copies the decoders report as damaged, layer by layer as `test` unpacks them.
//
//   damage_count [--flips N]
//
// Prints one row per codec or chain: the copies tried, those reported as damage, those that
// passed with other bytes than the original, and those that still decoded to the original.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "pipeline/container.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text of words with some repetition, the kind of input a compressor meets most.
Bytes MakeText(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {
      "de",    "het",   "een",      "bestand", "wordt", "gecomprimeerd", "met",     "codes",
      "lagen", "data",  "and",      "the",     "of",    "container",     "window",  "block",
      "value", "bytes", "compress", "run",     "stage", "layer",         "decoder", "\n"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 7 == 0 ? ',' : ' ');
  }
  out.resize(size);
  return out;
}

// Text with runs of one byte between its words, the input that RLE codes in run codes.
Bytes MakeRuns(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes text = MakeText(size, seed);
  Bytes out;
  for (std::size_t i = 0; i < text.size() && out.size() < size; ++i) {
    out.push_back(text[i]);
    if (text[i] == ' ' && rng() % 3 == 0)
      out.insert(out.end(), 3 + rng() % 40, text[i + 1 < text.size() ? i + 1 : i]);
  }
  out.resize(size);
  return out;
}

Bytes Compress(const std::vector<const dc::CodecEntry*>& chain, const Bytes& plain) {
  Bytes data = plain;
  for (const dc::CodecEntry* codec : chain) {
    dc::ByteStream in = dc::ByteStream::FromBytes(data);
    dc::ByteStream out = dc::ByteStream::MemorySink();
    dc::CompressStream(*codec, in, out);
    out.Flush();
    data = out.Bytes();
  }
  return data;
}

const dc::ContainerTag* TagOf(const Bytes& b) {
  if (b.size() < dc::kHeaderSize) return nullptr;
  for (const dc::ContainerTag& t : dc::kContainerTags) {
    if (std::memcmp(b.data(), t.Tag, 4) == 0) return &t;
  }
  return nullptr;
}

enum class Verdict { Reported, WrongPassed, SamePassed, NotContainer };

// Unpacks like `test`: layer after layer while the result carries a tag, at most 64.
Verdict Unpack(const Bytes& container, const Bytes& original) {
  Bytes data = container;
  const dc::ContainerTag* tag = TagOf(data);
  if (tag == nullptr) return Verdict::NotContainer;
  for (int layer = 0; tag != nullptr; ++layer) {
    if (layer == 64) return Verdict::Reported;
    const dc::CodecEntry* codec = dc::FindCodecByKind(tag->Kind);
    dc::ByteStream in = dc::ByteStream::FromBytes(data);
    dc::ByteStream out = dc::ByteStream::MemorySink(std::uint64_t{1} << 28);
    const dc::CodecResult result = dc::DecompressStream(*codec, in, out);
    out.Flush();
    if (!result.IsOk() || !out.Ok()) return Verdict::Reported;
    data = out.Bytes();
    tag = TagOf(data);
  }
  return data == original ? Verdict::SamePassed : Verdict::WrongPassed;
}

struct Count {
  int Tried = 0;
  int Reported = 0;
  int WrongPassed = 0;
  int SamePassed = 0;
  void Add(Verdict v) {
    if (v == Verdict::NotContainer) return;
    ++Tried;
    if (v == Verdict::Reported) ++Reported;
    if (v == Verdict::WrongPassed) ++WrongPassed;
    if (v == Verdict::SamePassed) ++SamePassed;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int flips = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--flips") == 0) flips = std::atoi(argv[i + 1]);
  }
  const std::vector<std::string> chains = {"rle", "lzw", "huf",     "vbc",        "ftt",
                                           "sw",  "bac", "rle,huf", "lzw,vbc,bac"};
  const std::vector<std::pair<const char*, Bytes>> inputs = {
      {"text 300", MakeText(300, 1)},
      {"text 15000", MakeText(15000, 2)},
      {"runs 1500", MakeRuns(1500, 3)},
  };
  std::printf("%-12s %-10s %9s | %-24s | %-24s\n", "chain", "input", "container",
              "cuts: reported/tried", "bit flips: reported/tried");
  for (const std::string& name : chains) {
    std::vector<const dc::CodecEntry*> chain;
    for (std::size_t s = 0; s <= name.size();) {
      const std::size_t comma = std::min(name.find(',', s), name.size());
      chain.push_back(dc::FindCodecByName(name.substr(s, comma - s).c_str()));
      s = comma + 1;
    }
    for (const auto& [label, plain] : inputs) {
      const Bytes container = Compress(chain, plain);
      // Every cut that keeps the tag and header byte for small containers, 400 spread over
      // the body and the last 64 for large ones.
      std::vector<std::size_t> lengths;
      const std::size_t size = container.size();
      if (size <= 2000) {
        for (std::size_t n = dc::kHeaderSize; n < size; ++n) lengths.push_back(n);
      } else {
        for (int k = 0; k < 400; ++k) lengths.push_back(dc::kHeaderSize + (size - 70) * k / 400);
        for (std::size_t n = size - 64; n < size; ++n) lengths.push_back(n);
      }
      Count cuts;
      for (const std::size_t n : lengths) {
        cuts.Add(Unpack(Bytes(container.begin(), container.begin() + static_cast<long>(n)), plain));
      }
      // Single-bit flips at positions after the tag.
      Count flipped;
      std::mt19937 rng(7);
      for (int k = 0; k < flips; ++k) {
        Bytes copy = container;
        const std::size_t at = 4 + rng() % (size - 4);
        copy[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        flipped.Add(Unpack(copy, plain));
      }
      std::printf("%-12s %-10s %9zu | %5d/%-5d wrong-ok %-5d | %5d/%-5d wrong-ok %-4d same %d\n",
                  name.c_str(), label, size, cuts.Reported, cuts.Tried, cuts.WrongPassed,
                  flipped.Reported, flipped.Tried, flipped.WrongPassed, flipped.SamePassed);
    }
  }
  return 0;
}
