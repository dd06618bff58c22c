// Throughput of the raw sector encoder: whole sectors of both kinds from random user data, the
// EDC alone over a mode 1 sector's 2064 bytes, and each parity pass alone.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "image/SectorEncoder.h"

namespace {

using Sector = std::array<u8, kRawSectorSize>;
using UserData = std::array<u8, kUserDataSize>;

// Whole sectors are built from 512 KiB of different user data, read as a burn would read it;
// the parts run over a few finished sectors that stay in cache, as a sector being built does.
constexpr size_t kInputs = 256;
constexpr size_t kHotSectors = 16;

const std::vector<UserData>& Inputs() {
  static const auto inputs = [] {
    std::vector<UserData> v(kInputs);
    std::mt19937_64 rng(42);
    for (auto& d : v)
      for (auto& b : d) b = static_cast<u8>(rng());
    return v;
  }();
  return inputs;
}

std::vector<Sector> HotSectors() {
  std::vector<Sector> sectors(kHotSectors);
  for (size_t i = 0; i < kHotSectors; ++i)
    BuildSectorFromData(SECTOR_KIND_MODE1, static_cast<u32>(i), Inputs()[i].data(),
                        sectors[i].data());
  return sectors;
}

void CountSectors(benchmark::State& state) {
  state.counters["sectors/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BuildSectors(benchmark::State& state, i32 kind) {
  const auto& inputs = Inputs();
  Sector sector{};
  u32 lba = 0;
  for (auto _ : state) {
    BuildSectorFromData(kind, lba, inputs[lba % kInputs].data(), sector.data());
    benchmark::DoNotOptimize(sector.data());
    benchmark::ClobberMemory();
    ++lba;
  }
  CountSectors(state);
}

void BM_Mode1Sector(benchmark::State& state) { BuildSectors(state, SECTOR_KIND_MODE1); }
void BM_Mode2Form1Sector(benchmark::State& state) { BuildSectors(state, SECTOR_KIND_MODE2_FORM1); }

void BM_Edc(benchmark::State& state) {
  const auto sectors = HotSectors();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ComputeEdc(sectors[i % kHotSectors].data(), 0, 2063));
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2064);
  CountSectors(state);
}

template <void (*Pass)(u8*)>
void BM_Parity(benchmark::State& state) {
  auto sectors = HotSectors();
  size_t i = 0;
  for (auto _ : state) {
    Pass(sectors[i % kHotSectors].data());
    benchmark::ClobberMemory();
    ++i;
  }
  CountSectors(state);
}

}  // namespace

BENCHMARK(BM_Mode1Sector);
BENCHMARK(BM_Mode2Form1Sector);
BENCHMARK(BM_Edc);
BENCHMARK(BM_Parity<ComputeEccP>)->Name("BM_EccP");
BENCHMARK(BM_Parity<ComputeEccQ>)->Name("BM_EccQ");
