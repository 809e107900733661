// Fuzz target for one codec's decoder (DC_FUZZ_CODEC names it): the input is a container
// without its four tag bytes, so its first byte is header byte 4. Any input decodes without a
// fault, and the output stays within the most that the format allows for the container's size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/bac.h"
#include "codecs/ftt.h"
#include "codecs/huf.h"
#include "codecs/lzw.h"
#include "codecs/rle.h"
#include "codecs/sw.h"
#include "codecs/vbc.h"
#include "pipeline/container.h"
#include "tests/fuzz/check.h"

namespace {

std::uint64_t MaxDecodedSize(dc::ContainerKind kind, std::uint64_t containerSize) {
  switch (kind) {
    case dc::ContainerKind::Rle:
      return dc::RleMaxDecodedSize(containerSize);
    case dc::ContainerKind::Lzw:
      return dc::LzwMaxDecodedSize(containerSize);
    case dc::ContainerKind::Huf:
      return dc::HufMaxDecodedSize(containerSize);
    case dc::ContainerKind::Vbc:
      return dc::VbcMaxDecodedSize(containerSize);
    case dc::ContainerKind::Ftt:
      return dc::FttMaxDecodedSize(containerSize);
    case dc::ContainerKind::Sw:
      return dc::SwMaxDecodedSize(containerSize);
    case dc::ContainerKind::Bac:
      return dc::BacMaxDecodedSize(containerSize);
    case dc::ContainerKind::Plain:
      break;
  }
  FUZZ_CHECK(false, "no bound for kind %d", static_cast<int>(kind));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const dc::CodecEntry* const codec = dc::FindCodecByName(DC_FUZZ_CODEC);
  FUZZ_CHECK(codec != nullptr, "no codec named %s", DC_FUZZ_CODEC);
  const dc::ContainerTag* tag = dc::FindTag(codec->Kind);
  FUZZ_CHECK(tag != nullptr, "no tag for %s", DC_FUZZ_CODEC);

  std::vector<std::uint8_t> container(tag->Tag, tag->Tag + 4);
  container.insert(container.end(), data, data + size);
  const std::uint64_t containerSize = container.size();

  auto in = dc::ByteStream::FromBytes(std::move(container));
  auto out = dc::ByteStream::MemorySink();
  const dc::CodecResult result = dc::DecompressStream(*codec, in, out);
  FUZZ_CHECK(out.Flush() && out.Ok(), "the output stream failed");
  FUZZ_CHECK(result.IsOk() || !result.Detail.empty(), "damage without a description");

  const auto decoded = static_cast<std::uint64_t>(out.Size());
  const std::uint64_t bound = MaxDecodedSize(codec->Kind, containerSize);
  FUZZ_CHECK(decoded <= bound, "%s: a container of %llu bytes decoded to %llu bytes, above %llu",
             DC_FUZZ_CODEC, static_cast<unsigned long long>(containerSize),
             static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(bound));
  return 0;
}
