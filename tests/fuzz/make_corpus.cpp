// Writes the seed corpus of the fuzz targets, made by the codecs themselves: small inputs for
// the round trips, their containers (without the tag) for the decoders, and containers of
// every codec and of chains, plus plain files, for the whole decompression run.
//   fuzz_make_corpus FOLDER     (normally tests/fuzz/corpus)
// Files that it does not make, such as inputs that once found a fault, are left alone.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/container.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Deterministic bytes from a linear congruential generator; `skew` > 0 favours low values.
Bytes Pseudo(std::size_t n, std::uint32_t seed, int skew) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    std::uint32_t v = x >> 24;
    for (int k = 0; k < skew; ++k) v = v * (x >> 8 & 0xFF) >> 8;
    b = static_cast<std::uint8_t>(v);
  }
  return out;
}

std::vector<std::pair<std::string, Bytes>> Inputs() {
  const Bytes text = Text(
      "Een bestand wordt ingepakt door een keten van codecs; elke stap pakt de hele uitvoer van "
      "de stap ervoor in. The quick brown fox jumps over the lazy dog, again and again and again.");
  Bytes runs;
  for (int v : {0x00, 0x61, 0x1A, 0xFF}) runs.insert(runs.end(), 300, static_cast<std::uint8_t>(v));
  Bytes values;
  for (int v = 0; v < 256; ++v) values.push_back(static_cast<std::uint8_t>(v));
  Bytes mixed = text;
  for (int k = 0; k < 5; ++k) mixed.insert(mixed.end(), text.begin(), text.end());
  const Bytes noise = Pseudo(300, 7, 0);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  return {
      {"empty", {}},
      {"byte-00", {0x00}},
      {"byte-61", {0x61}},
      {"text", text},
      {"runs", runs},
      {"random", Pseudo(200, 1, 0)},
      {"skewed", Pseudo(700, 3, 2)},
      {"all-values", values},
      {"mixed", mixed},
  };
}

// One codec's container of `input`, made as the pipeline would.
// For RLE the marker is the input's first byte, unless `pickMarker` is false.
Bytes Compress(const dc::CodecEntry& codec, const Bytes& input, bool pickMarker = true) {
  if (pickMarker) dc::SourceFile.Marker = input.empty() ? 0x00 : input[0];
  auto in = dc::ByteStream::FromBytes(input);
  auto out = dc::ByteStream::MemorySink();
  dc::CompressStream(codec, in, out);
  out.Flush();
  return out.Bytes();
}

Bytes Chain(const std::string& digits, Bytes data) {
  for (char d : digits) data = Compress(*dc::FindCodecByDigit(d), data);
  return data;
}

// A container (without its tag) that decodes to as many bytes as its size allows, or close to
// it where the format's bound is not reached exactly (SW: the window must first be filled by a
// literal).
Bytes Densest(dc::ContainerKind kind) {
  Bytes d;
  switch (kind) {
    case dc::ContainerKind::Rle:  // marker 0x00; runs of 255
      d = {0x00};
      for (int k = 0; k < 30; ++k) d.insert(d.end(), {0x00, 0xFF, 0x41});
      break;
    case dc::ContainerKind::Lzw: {  // 'a', then each code the newest string: 1, 2, 3 ... bytes
      d = {0x00};
      std::uint64_t acc = 0;
      int bits = 0;
      for (int k = 0; k < 80; ++k) {
        acc = acc << 10 | static_cast<std::uint64_t>(k == 0 ? 0x61 : 255 + k);
        for (bits += 10; bits >= 8; bits -= 8)
          d.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      }
      break;
    }
    case dc::ContainerKind::Huf:  // one symbol: a byte per 0-bit
      d = {0x00, 0x00, 0x78};
      d.insert(d.end(), 40, 0x00);
      break;
    case dc::ContainerKind::Vbc:  // repeats of 0x00: three bits each
      d = {0x00, 0x00};
      d.insert(d.end(), 30, 0x00);
      break;
    case dc::ContainerKind::Ftt:
      d.push_back(0x00);
      for (int v = 255; v >= 0; --v) d.push_back(static_cast<std::uint8_t>(v));
      d.insert(d.end(), 40, 0x07);
      break;
    case dc::ContainerKind::Sw:  // one literal block, then matches of it
      d = {0x00, 0x2D, 0x18};
      for (int k = 0; k < 24; ++k) d.push_back(static_cast<std::uint8_t>(k));
      for (int k = 0; k < 30; ++k) d.insert(d.end(), {0x2B, 0x00, 0x18});
      break;
    case dc::ContainerKind::Bac:  // blocks of one value: a bitmap each
      d = {0x00};
      for (int k = 0; k < 10; ++k) {
        Bytes bitmap(32, 0x00);
        bitmap[k] = 0x01;
        d.insert(d.end(), bitmap.begin(), bitmap.end());
      }
      break;
    case dc::ContainerKind::Plain:
      break;
  }
  return d;
}

bool Write(const fs::path& p, const Bytes& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream file(p, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) std::fprintf(stderr, "cannot write %s\n", p.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  bool ok = true;
  int files = 0;
  const auto put = [&](const fs::path& p, const Bytes& bytes) {
    ok = Write(p, bytes) && ok;
    ++files;
  };
  const auto inputs = Inputs();
  for (const dc::CodecEntry* c = dc::CodecTable(); c->Digit; ++c) {
    const std::string name = c->Name;
    for (const auto& [label, input] : inputs) {
      put(root / (name + "_round_trip") / label, input);
      const Bytes container = Compress(*c, input);
      put(root / (name + "_decode") / label, Bytes(container.begin() + 4, container.end()));
    }
    // Header byte 4 alone, and not even that.
    const Bytes empty = Compress(*c, {});
    put(root / (name + "_decode") / "header-only", Bytes(empty.begin() + 4, empty.begin() + 5));
    put(root / (name + "_decode") / "tag-only", {});
    put(root / (name + "_decode") / "densest", Densest(c->Kind));
  }

  const fs::path run = root / "decompress_run";
  put(run / "plain-empty", {});
  put(run / "plain-byte", {0x61});
  for (const dc::CodecEntry* c = dc::CodecTable(); c->Digit; ++c) {
    put(run / (std::string(c->Name) + "-empty"), Chain(std::string(1, c->Digit), {}));
    put(run / (std::string(c->Name) + "-text"), Chain(std::string(1, c->Digit), inputs[3].second));
  }
  for (const char* chain : {"123", "57", "64", "7615", "1234567", "7654321", "1111", "2222"}) {
    put(run / (std::string("chain-") + chain), Chain(chain, inputs[3].second));
  }
  // More layers than any chain a person builds: RLE layers, each with a marker that occurs in
  // none of the layers below, so that each adds only its header.
  Bytes layers = {0x61};
  for (int k = 0; k < 70; ++k) {
    dc::SourceFile.Marker = static_cast<std::uint8_t>(0x80 + k);
    layers = Compress(*dc::FindCodecByName("rle"), layers, false);
  }
  put(run / "chain-rle-x70", layers);
  std::printf("wrote %d files under %s\n", files, root.c_str());
  return ok ? 0 : 1;
}
