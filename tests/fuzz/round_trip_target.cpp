// Fuzz target for one codec's round trip (DC_FUZZ_CODEC names it): any input compresses into a
// container with the codec's tag that decompresses back to the input exactly. For RLE the first
// input byte also picks the marker.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/container.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const dc::CodecEntry* const codec = dc::FindCodecByName(DC_FUZZ_CODEC);
  FUZZ_CHECK(codec != nullptr, "no codec named %s", DC_FUZZ_CODEC);
  const dc::ContainerTag* tag = dc::FindTag(codec->Kind);
  FUZZ_CHECK(tag != nullptr, "no tag for %s", DC_FUZZ_CODEC);

  const std::vector<std::uint8_t> input(data, data + size);
  dc::SourceFile.Marker = size > 0 ? data[0] : 0x00;

  auto plain = dc::ByteStream::FromBytes(input);
  auto packed = dc::ByteStream::MemorySink();
  FUZZ_CHECK(dc::CompressStream(*codec, plain, packed).IsOk(), "%s: compression failed",
             DC_FUZZ_CODEC);
  FUZZ_CHECK(packed.Flush() && packed.Ok(), "%s: the container stream failed", DC_FUZZ_CODEC);
  const std::vector<std::uint8_t> container = packed.Bytes();
  FUZZ_CHECK(container.size() >= dc::kHeaderSize && std::memcmp(container.data(), tag->Tag, 4) == 0,
             "%s: the container does not begin with the tag", DC_FUZZ_CODEC);

  auto in = dc::ByteStream::FromBytes(container);
  auto restored = dc::ByteStream::MemorySink();
  const dc::CodecResult result = dc::DecompressStream(*codec, in, restored);
  FUZZ_CHECK(result.IsOk(), "%s: its own container reads as damaged: %s", DC_FUZZ_CODEC,
             result.Detail.c_str());
  FUZZ_CHECK(restored.Flush() && restored.Ok(), "%s: the output stream failed", DC_FUZZ_CODEC);
  const std::vector<std::uint8_t>& back = restored.Bytes();
  FUZZ_CHECK(back == input, "%s: %zu bytes came back as %zu different bytes", DC_FUZZ_CODEC, size,
             back.size());
  return 0;
}
