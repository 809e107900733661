// Benchmark contenders: our codecs through the stream interface, and memcpy, zlib, zstd and lz4
// through their one-call buffer interfaces.
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <time.h>

#include <algorithm>
#include <cstring>

#include "bench/bench.h"
#include "codecs/codec.h"
#include "platform/stream.h"

namespace dc::bench {

namespace {

clockid_t gClock = CLOCK_PROCESS_CPUTIME_ID;

// A codec of the table, run as the pipeline runs it (CompressStream / DecompressStream) over
// memory streams. Before the clock starts: the input stream is built from a copy of the
// bytes, and when the expected output is known the output stream is filled to its size with
// the complement of every expected byte and rewound, so that the timed run pays no
// allocation and a byte it fails to write cannot match. Timed: the call, with its reads
// and writes through the streams' buffers, and the final flush into the output's memory.
class TableCodec final : public Contender {
 public:
  explicit TableCodec(const CodecEntry& entry) : entry_(entry) {}

  std::string Name() const override {
    std::string name = entry_.Name;
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return name;
  }

  Timed Compress(ByteView input, ByteView expected) override { return Run(input, expected, true); }
  Timed Decompress(ByteView packed, ByteView original) override {
    return Run(packed, original, false);
  }

 private:
  Timed Run(ByteView input, ByteView expected, bool compress) {
    Timed t;
    platform::ByteStream in = platform::ByteStream::FromBytes(Bytes(input.begin(), input.end()));
    // The output stream of the run before is used again when it already has the expected
    // size (it is rewound and overwritten); otherwise a new one grows here.
    const bool reuse = !expected.empty() && sink_.IsOpen() && sink_.Ok() &&
                       sink_.Bytes().size() == expected.size();
    if (!reuse) sink_ = platform::ByteStream::MemorySink();
    if (!expected.empty()) {
      sink_.Seek(0);
      std::uint8_t block[64 * 1024];
      for (std::size_t at = 0; at < expected.size(); at += sizeof block) {
        const std::size_t n = std::min(sizeof block, expected.size() - at);
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::uint8_t>(~expected[at + i]);
        sink_.Write(block, n);
      }
      sink_.Seek(0);
    }
    CodecResult result = CodecResult::Fine();
    const double start = ClockSeconds();
    try {
      result = compress ? CompressStream(entry_, in, sink_) : DecompressStream(entry_, in, sink_);
      sink_.Flush();
    } catch (const std::exception& e) {
      t.Error = std::string("exception: ") + e.what();
    }
    t.Seconds = ClockSeconds() - start;
    if (t.Error.empty() && !result.IsOk()) {
      t.Error = std::string("the decoder reports a damaged container: ") + result.Detail;
    }
    if (t.Error.empty() && !sink_.Ok()) t.Error = "the output stream failed";
    t.Output = sink_.Bytes();
    return t;
  }

  const CodecEntry& entry_;
  platform::ByteStream sink_;
};

// Library contenders write into a buffer of their own that is sized before the clock starts;
// the warm-up run has touched its pages, so timed runs pay no allocation or page faults.
class Memcpy final : public Contender {
 public:
  std::string Name() const override { return "memcpy"; }
  Timed Compress(ByteView input, ByteView) override { return Copy(input); }
  Timed Decompress(ByteView packed, ByteView) override { return Copy(packed); }

 private:
  Timed Copy(ByteView input) {
    Timed t;
    out_.resize(input.size());
    const double start = ClockSeconds();
    std::memcpy(out_.data(), input.data(), input.size());
    t.Seconds = ClockSeconds() - start;
    t.Output = out_;
    return t;
  }
  Bytes out_;
};

class Zlib final : public Contender {
 public:
  explicit Zlib(int level) : level_(level) {}
  std::string Name() const override { return "zlib -" + std::to_string(level_); }

  Timed Compress(ByteView input, ByteView) override {
    Timed t;
    out_.resize(compressBound(input.size()));
    uLongf length = out_.size();
    const double start = ClockSeconds();
    const int rc = compress2(out_.data(), &length, input.data(), input.size(), level_);
    t.Seconds = ClockSeconds() - start;
    if (rc != Z_OK) t.Error = "compress2 failed: " + std::to_string(rc);
    t.Output = ByteView(out_.data(), rc == Z_OK ? length : 0);
    return t;
  }

  Timed Decompress(ByteView packed, ByteView original) override {
    Timed t;
    out_.resize(original.size());
    uLongf length = out_.size();
    const double start = ClockSeconds();
    const int rc = uncompress(out_.data(), &length, packed.data(), packed.size());
    t.Seconds = ClockSeconds() - start;
    if (rc != Z_OK) t.Error = "uncompress failed: " + std::to_string(rc);
    t.Output = ByteView(out_.data(), rc == Z_OK ? length : 0);
    return t;
  }

 private:
  int level_;
  Bytes out_;
};

// Contexts are made once and reused by every call.
class Zstd final : public Contender {
 public:
  explicit Zstd(int level) : level_(level), cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {}
  ~Zstd() override {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }
  Zstd(const Zstd&) = delete;
  Zstd& operator=(const Zstd&) = delete;

  std::string Name() const override { return "zstd -" + std::to_string(level_); }

  Timed Compress(ByteView input, ByteView) override {
    Timed t;
    out_.resize(ZSTD_compressBound(input.size()));
    const double start = ClockSeconds();
    const std::size_t rc =
        ZSTD_compressCCtx(cctx_, out_.data(), out_.size(), input.data(), input.size(), level_);
    t.Seconds = ClockSeconds() - start;
    if (ZSTD_isError(rc)) {
      t.Error = std::string("ZSTD_compressCCtx failed: ") + ZSTD_getErrorName(rc);
      return t;
    }
    t.Output = ByteView(out_.data(), rc);
    return t;
  }

  Timed Decompress(ByteView packed, ByteView original) override {
    Timed t;
    out_.resize(original.size());
    const double start = ClockSeconds();
    const std::size_t rc =
        ZSTD_decompressDCtx(dctx_, out_.data(), out_.size(), packed.data(), packed.size());
    t.Seconds = ClockSeconds() - start;
    if (ZSTD_isError(rc)) {
      t.Error = std::string("ZSTD_decompressDCtx failed: ") + ZSTD_getErrorName(rc);
      return t;
    }
    t.Output = ByteView(out_.data(), rc);
    return t;
  }

 private:
  int level_;
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
  Bytes out_;
};

class Lz4 final : public Contender {
 public:
  std::string Name() const override { return "lz4"; }

  Timed Compress(ByteView input, ByteView) override {
    Timed t;
    const int n = static_cast<int>(input.size());
    out_.resize(static_cast<std::size_t>(LZ4_compressBound(n)));
    const double start = ClockSeconds();
    const int rc = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                        reinterpret_cast<char*>(out_.data()), n,
                                        static_cast<int>(out_.size()));
    t.Seconds = ClockSeconds() - start;
    if (rc <= 0 && n > 0) {
      t.Error = "LZ4_compress_default failed";
      return t;
    }
    t.Output = ByteView(out_.data(), static_cast<std::size_t>(rc));
    return t;
  }

  Timed Decompress(ByteView packed, ByteView original) override {
    Timed t;
    out_.resize(original.size());
    const double start = ClockSeconds();
    const int rc = LZ4_decompress_safe(
        reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out_.data()),
        static_cast<int>(packed.size()), static_cast<int>(out_.size()));
    t.Seconds = ClockSeconds() - start;
    if (rc < 0) {
      t.Error = "LZ4_decompress_safe failed: " + std::to_string(rc);
      return t;
    }
    t.Output = ByteView(out_.data(), static_cast<std::size_t>(rc));
    return t;
  }

 private:
  Bytes out_;
};

}  // namespace

void UseClock(ClockKind kind) {
  gClock = kind == ClockKind::Wall ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID;
}

double ClockSeconds() {
  timespec ts{};
  clock_gettime(gClock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::unique_ptr<Contender> MakeMemcpy() {
  return std::make_unique<Memcpy>();
}
std::unique_ptr<Contender> MakeZlib(int level) {
  return std::make_unique<Zlib>(level);
}
std::unique_ptr<Contender> MakeZstd(int level) {
  return std::make_unique<Zstd>(level);
}
std::unique_ptr<Contender> MakeLz4() {
  return std::make_unique<Lz4>();
}

std::string LibraryVersions() {
  return std::string("zlib ") + zlibVersion() + ", zstd " + ZSTD_versionString() + ", lz4 " +
         LZ4_versionString();
}

std::vector<std::unique_ptr<Contender>> MakeTableCodecs() {
  std::vector<std::unique_ptr<Contender>> codecs;
  for (const CodecEntry* c = CodecTable(); c->Digit; ++c) {
    codecs.push_back(std::make_unique<TableCodec>(*c));
  }
  return codecs;
}

}  // namespace dc::bench
