// Our converters and mixing loops against libswresample, in one run.
//
//   C16  capture: 6-ch 32-bit interleaved to 6 planar 16-bit channels
//   C32  capture: 6-ch 32-bit interleaved to 6 planar 32-bit channels
//   R16  playback: 4 planar 16-bit channels to 4-ch 32-bit interleaved
//   R32  playback: 4 planar 32-bit channels to 4-ch 32-bit interleaved
//   MTX  a 6 x 4 gain matrix (two inputs per output), 6-ch 32-bit
//        interleaved into 4-ch 32-bit interleaved (ours: clear, then
//        MixMatrixSegment; the peer: its integer rematrix, internal S32P)
//
// Before timing, every case checks that both give the same samples (bit for
// bit for the plain conversions; within one step for the matrix, whose sums
// the peer rounds once where ours rounds every term) and stops the run when
// they do not.
//
// Each cell is timed as kPairs pairs, ours right before the peer's, so that
// both meet the same state of the machine; a pair gives one ratio. At the end
// it prints, per case and size, the median of the pairs' ratios of our time
// over the peer's (the goal: at most 1.0) and our bytes per second over
// memcpy's on the same footprint (source bytes read plus destination bytes
// written; memcpy copies half of it, so that it reads and writes the same
// number of bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "MixingLoops.h"
#include "SampleConverters.h"
#include "SampleFormat.h"

namespace {

constexpr ULONG kSizes[] = {46, 512, 4096, 262144};
constexpr ULONG kCaptureChannels = 6;
constexpr ULONG kPlaybackChannels = 4;

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;

Buffer Allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + 63) / 64 * 64;
  return Buffer(static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded)));
}

// Samples within +-2^27, so that no sum of the matrix overflows (ours wraps,
// the peer need not).
void FillNoise(uint8_t* p, std::size_t bytes, uint32_t seed, int bytesPerSample) {
  uint32_t state = seed * 2654435761u + 12345;
  for (std::size_t i = 0; i < bytes; i += bytesPerSample) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    if (bytesPerSample == 4) {
      const int32_t v = static_cast<int32_t>(state) >> 4;
      std::memcpy(p + i, &v, 4);
    } else {
      const int16_t v = static_cast<int16_t>(state >> 16);
      std::memcpy(p + i, &v, 2);
    }
  }
}

// One case at one size: its buffers, our call and the peer's context.
struct Case {
  std::string id;
  ULONG frames = 0;
  std::size_t footprint = 0;  // source bytes + destination bytes

  std::vector<Buffer> srcPlanes;  // one buffer when interleaved
  std::vector<Buffer> oursPlanes;
  std::vector<Buffer> peerPlanes;
  std::size_t dstBytesPerPlane = 0;

  std::vector<ChannelBlock> srcBlocks, dstBlocks;
  std::vector<const void*> srcPointers;
  std::vector<void*> oursPointers;
  std::vector<const uint8_t*> peerIn;
  std::vector<uint8_t*> peerOut;

  // Matrix case only.
  std::vector<std::vector<LONGLONG>> gains;
  std::vector<const LONGLONG*> rows;

  SwrContext* swr = nullptr;
  ~Case() { swr_free(&swr); }

  void RunOurs() {
    if (id == "MTX") {
      std::memset(oursPointers[0], 0, dstBytesPerPlane);
      const ChannelSegment src = {SAMPLE_INT32_LE, kCaptureChannels, 0, kCaptureChannels};
      const ChannelSegment dst = {SAMPLE_INT32_LE, kPlaybackChannels, 0, kPlaybackChannels};
      MixMatrixSegment(frames, rows.data(), src, srcPointers[0], 0, dst, oursPointers[0], 0);
      return;
    }
    const ChannelLayout src = {static_cast<ULONG>(srcBlocks.size()), srcBlocks.data()};
    const ChannelLayout dst = {static_cast<ULONG>(dstBlocks.size()), dstBlocks.data()};
    const ULONG channels = id[0] == 'C' ? kCaptureChannels : kPlaybackChannels;
    CopyLayoutToLayout(frames, channels, src, srcPointers.data(), 0, dst, oursPointers.data(), 0);
  }

  int RunPeer() {
    return swr_convert(swr, peerOut.data(), static_cast<int>(frames), peerIn.data(), static_cast<int>(frames));
  }
};

AVSampleFormat PeerFormat(int bytes, bool planar) {
  if (bytes == 2) return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
  return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
}

std::unique_ptr<Case> MakeCase(const std::string& id, ULONG frames) {
  auto c = std::make_unique<Case>();
  c->id = id;
  c->frames = frames;
  const bool capture = id[0] == 'C';
  const bool matrix = id == "MTX";
  const int srcBytes = (id == "R16") ? 2 : 4;
  const int dstBytes = (id == "C16") ? 2 : 4;
  const ULONG inChannels = (capture || matrix) ? kCaptureChannels : kPlaybackChannels;
  const ULONG outChannels = capture ? kCaptureChannels : kPlaybackChannels;
  const bool srcPlanar = !capture && !matrix;
  const bool dstPlanar = capture;

  // Source.
  const ULONG srcPlaneCount = srcPlanar ? inChannels : 1;
  const std::size_t srcPlaneBytes = static_cast<std::size_t>(frames) * srcBytes * (srcPlanar ? 1 : inChannels);
  for (ULONG p = 0; p < srcPlaneCount; ++p) {
    c->srcPlanes.push_back(Allocate(srcPlaneBytes));
    FillNoise(c->srcPlanes.back().get(), srcPlaneBytes, 7 + p, srcBytes);
    c->srcPointers.push_back(c->srcPlanes.back().get());
    c->peerIn.push_back(c->srcPlanes.back().get());
    c->srcBlocks.push_back({ClientSampleFormat(srcBytes), srcPlanar ? 1 : inChannels, 0, 0});
  }
  // Destinations, ours and the peer's.
  const ULONG dstPlaneCount = dstPlanar ? outChannels : 1;
  c->dstBytesPerPlane = static_cast<std::size_t>(frames) * dstBytes * (dstPlanar ? 1 : outChannels);
  for (ULONG p = 0; p < dstPlaneCount; ++p) {
    c->oursPlanes.push_back(Allocate(c->dstBytesPerPlane));
    c->peerPlanes.push_back(Allocate(c->dstBytesPerPlane));
    std::memset(c->oursPlanes.back().get(), 0, c->dstBytesPerPlane);
    std::memset(c->peerPlanes.back().get(), 0, c->dstBytesPerPlane);
    c->oursPointers.push_back(c->oursPlanes.back().get());
    c->peerOut.push_back(c->peerPlanes.back().get());
    c->dstBlocks.push_back({ClientSampleFormat(dstBytes), dstPlanar ? 1 : outChannels, 0, 0});
  }
  c->footprint = srcPlaneBytes * srcPlaneCount + c->dstBytesPerPlane * dstPlaneCount;

  // The peer.
  AVChannelLayout inLayout;
  AVChannelLayout outLayout;
  av_channel_layout_default(&inLayout, static_cast<int>(inChannels));
  av_channel_layout_default(&outLayout, static_cast<int>(outChannels));
  if (swr_alloc_set_opts2(&c->swr, &outLayout, PeerFormat(dstBytes, dstPlanar), 44100, &inLayout,
                          PeerFormat(srcBytes, srcPlanar), 44100, 0, nullptr) < 0) {
    std::fprintf(stderr, "%s: swr_alloc_set_opts2 failed\n", id.c_str());
    std::exit(2);
  }
  if (matrix) {
    // The monitor mix: each output takes two inputs, with multiples of 2^-15
    // (none of them unity) so that the peer's Q15 coefficients are exact and
    // every one of ours takes the gain routine; the other gains are 0. Two
    // inputs per output, because the peer's integer rematrix gives wrong
    // samples for three or more.
    struct Term {
      ULONG input;
      double gain;
    };
    const Term terms[4][2] = {{{0, 0.5}, {4, 0.25}}, {{1, 0.75}, {5, -0.5}}, {{2, 0.5}, {4, 0.125}},
                              {{3, -0.25}, {5, 0.5}}};
    std::vector<double> peerMatrix(outChannels * inChannels, 0.0);
    c->gains.assign(inChannels, std::vector<LONGLONG>(outChannels, 0));
    for (ULONG o = 0; o < outChannels; ++o) {
      for (const Term& t : terms[o]) {
        peerMatrix[t.input + inChannels * o] = t.gain;
        c->gains[t.input][o] = static_cast<LONGLONG>(t.gain * 4294967296.0);
      }
    }
    for (ULONG i = 0; i < inChannels; ++i) {
      c->rows.push_back(c->gains[i].data());
    }
    av_opt_set_sample_fmt(c->swr, "internal_sample_fmt", AV_SAMPLE_FMT_S32P, 0);
    if (swr_set_matrix(c->swr, peerMatrix.data(), static_cast<int>(inChannels)) < 0) {
      std::fprintf(stderr, "%s: swr_set_matrix failed\n", id.c_str());
      std::exit(2);
    }
  }
  if (swr_init(c->swr) < 0) {
    std::fprintf(stderr, "%s: swr_init failed\n", id.c_str());
    std::exit(2);
  }
  return c;
}

// Both give the same samples (the matrix: within `tolerance` steps).
bool SameSamples(Case& c) {
  c.RunOurs();
  const int produced = c.RunPeer();
  if (produced != static_cast<int>(c.frames)) {
    std::fprintf(stderr, "%s/%u: the peer produced %d frames\n", c.id.c_str(), c.frames, produced);
    return false;
  }
  const int32_t tolerance = c.id == "MTX" ? 1 : 0;
  const int bytes = c.id == "C16" ? 2 : 4;
  for (std::size_t p = 0; p < c.oursPlanes.size(); ++p) {
    for (std::size_t i = 0; i < c.dstBytesPerPlane; i += bytes) {
      int32_t a = 0;
      int32_t b = 0;
      if (bytes == 2) {
        int16_t x, y;
        std::memcpy(&x, c.oursPlanes[p].get() + i, 2);
        std::memcpy(&y, c.peerPlanes[p].get() + i, 2);
        a = x;
        b = y;
      } else {
        std::memcpy(&a, c.oursPlanes[p].get() + i, 4);
        std::memcpy(&b, c.peerPlanes[p].get() + i, 4);
      }
      const int64_t diff = static_cast<int64_t>(a) - b;
      if (diff > tolerance || diff < -tolerance) {
        std::fprintf(stderr, "%s/%u: plane %zu sample %zu differs: ours %d, peer %d\n", c.id.c_str(), c.frames, p,
                     i / bytes, a, b);
        return false;
      }
    }
  }
  return true;
}

// Real time per iteration, by benchmark name, in nanoseconds.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nanoseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        nanoseconds[run.benchmark_name()] =
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

constexpr int kPairs = 5;

std::string Name(const std::string& id, const char* who, ULONG frames, int pair) {
  return id + "/" + who + "/" + std::to_string(frames) + "/pair:" + std::to_string(pair);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* ids[] = {"C16", "C32", "R16", "R32", "MTX"};
  std::vector<std::unique_ptr<Case>> cases;
  std::map<std::size_t, std::pair<Buffer, Buffer>> memcpyBuffers;  // by footprint

  for (const char* id : ids) {
    for (ULONG frames : kSizes) {
      cases.push_back(MakeCase(id, frames));
      Case* c = cases.back().get();
      if (!SameSamples(*c)) {
        std::fprintf(stderr, "%s/%u: our samples differ from the peer's; not timing\n", id, frames);
        return 1;
      }
      const std::size_t bytes = c->footprint;
      for (int pair = 0; pair < kPairs; ++pair) {
        benchmark::RegisterBenchmark(Name(id, "ours", frames, pair).c_str(), [c, bytes](benchmark::State& state) {
          for (auto _ : state) {
            c->RunOurs();
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
        });
        benchmark::RegisterBenchmark(Name(id, "swr", frames, pair).c_str(), [c, bytes](benchmark::State& state) {
          for (auto _ : state) {
            benchmark::DoNotOptimize(c->RunPeer());
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
        });
      }
      auto& [from, to] = memcpyBuffers[bytes];
      if (!from) {
        from = Allocate(bytes / 2);
        to = Allocate(bytes / 2);
        FillNoise(from.get(), bytes / 2 / 4 * 4, 3, 4);
      }
      uint8_t* f = from.get();
      uint8_t* t = to.get();
      benchmark::RegisterBenchmark(Name(id, "memcpy", frames, 0).c_str(), [f, t, bytes](benchmark::State& state) {
        for (auto _ : state) {
          std::memcpy(t, f, bytes / 2);
          benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
      });
    }
  }
  std::printf("All cases give the same samples as libswresample.\n\n");

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nMedians of %d pairs (ours, then the peer's)\n", kPairs);
  std::printf("%-5s %8s %12s %12s %12s %10s %6s %14s\n", "case", "frames", "ours ns", "swr ns", "memcpy ns",
              "ours/swr", "goal", "ours/memcpy B/s");
  for (const char* id : ids) {
    for (ULONG frames : kSizes) {
      std::vector<double> ours;
      std::vector<double> swr;
      std::vector<double> ratios;
      for (int pair = 0; pair < kPairs; ++pair) {
        const auto o = reporter.nanoseconds.find(Name(id, "ours", frames, pair));
        const auto p = reporter.nanoseconds.find(Name(id, "swr", frames, pair));
        if (o == reporter.nanoseconds.end() || p == reporter.nanoseconds.end()) continue;
        ours.push_back(o->second);
        swr.push_back(p->second);
        ratios.push_back(o->second / p->second);
      }
      const auto copy = reporter.nanoseconds.find(Name(id, "memcpy", frames, 0));
      if (ratios.empty() || copy == reporter.nanoseconds.end()) {
        continue;  // filtered out
      }
      const double ratio = Median(ratios);
      const double mine = Median(ours);
      std::printf("%-5s %8u %12.1f %12.1f %12.1f %10.2f %6s %14.2f\n", id, frames, mine, Median(swr), copy->second,
                  ratio, ratio <= 1.0 ? "met" : "MISSED", copy->second / mine);
    }
  }
  return 0;
}
