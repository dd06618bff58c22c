// The simulated drive's own sector encoder beside a copy of the same bytes: whole mode 1 and
// mode 2 form 1 sectors from 512 KiB of different user data (as a READ CD of an ISO-backed disc
// builds them), and memcpy of the 2352 bytes a raw read hands on. bench/encoder.sh prints the
// ratio.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "kvxsim/Encoder.h"

namespace {

constexpr size_t kInputs = 256;
using Raw = std::array<uint8_t, kvxsim::kRawSectorSize>;

const std::vector<std::array<uint8_t, kvxsim::kUserDataSize>>& Inputs() {
  static const auto inputs = [] {
    std::vector<std::array<uint8_t, kvxsim::kUserDataSize>> v(kInputs);
    std::mt19937_64 rng(7);
    for (auto& d : v)
      for (auto& b : d) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return inputs;
}

void Rate(benchmark::State& state) {
  state.counters["sectors/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Encode(benchmark::State& state, kvxsim::SectorKind kind) {
  const auto& inputs = Inputs();
  Raw sector{};
  int64_t lba = 0;
  for (auto _ : state) {
    kvxsim::EncodeSector(kind, lba, inputs[static_cast<size_t>(lba) % kInputs], sector);
    benchmark::DoNotOptimize(sector.data());
    benchmark::ClobberMemory();
    ++lba;
  }
  Rate(state);
}

void BM_SimMode1Sector(benchmark::State& state) { Encode(state, kvxsim::SectorKind::Mode1); }
void BM_SimMode2Form1Sector(benchmark::State& state) { Encode(state, kvxsim::SectorKind::Mode2Form1); }

// The two parts of a mode 1 sector's cost, over a sector that stays in cache.
void BM_SimEdc(benchmark::State& state) {
  Raw sector{};
  kvxsim::EncodeSector(kvxsim::SectorKind::Mode1, 0, Inputs()[0], sector);
  for (auto _ : state) benchmark::DoNotOptimize(kvxsim::Edc(std::span<const uint8_t>(sector.data(), 2064)));
  Rate(state);
}

void BM_SimParity(benchmark::State& state) {
  Raw sector{};
  kvxsim::EncodeSector(kvxsim::SectorKind::Mode1, 0, Inputs()[0], sector);
  for (auto _ : state) {
    kvxsim::ComputeParity(sector, false);
    benchmark::ClobberMemory();
  }
  Rate(state);
}

// The same volume of bytes moved with no encoding: 2352 bytes a sector out of the same inputs.
void BM_Memcpy2352(benchmark::State& state) {
  const auto& inputs = Inputs();
  std::vector<uint8_t> source(kInputs * kvxsim::kRawSectorSize);
  for (size_t i = 0; i < kInputs; ++i) std::memcpy(source.data() + i * kvxsim::kRawSectorSize, inputs[i].data(), 2048);
  Raw sector{};
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(sector.data(), source.data() + (i % kInputs) * kvxsim::kRawSectorSize, sector.size());
    benchmark::DoNotOptimize(sector.data());
    benchmark::ClobberMemory();
    ++i;
  }
  Rate(state);
}

}  // namespace

BENCHMARK(BM_SimMode1Sector);
BENCHMARK(BM_SimMode2Form1Sector);
BENCHMARK(BM_SimEdc);
BENCHMARK(BM_SimParity);
BENCHMARK(BM_Memcpy2352);
