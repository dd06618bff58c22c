// Small helpers for talking to a simulated drive through its C++ face.
#pragma once

#include <kvxsim/Encoder.h>
#include <kvxsim/Sim.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace simtest {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A CDB of `length` bytes: opcode, then bytes set by position.
inline std::vector<uint8_t> Cdb(size_t length, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::vector<uint8_t> cdb(length, 0);
  for (auto [at, value] : bytes) cdb.at(at) = value;
  return cdb;
}
inline void Put32(std::vector<uint8_t>& cdb, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) cdb.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void Put16(std::vector<uint8_t>& cdb, size_t at, uint32_t v) {
  cdb.at(at) = static_cast<uint8_t>(v >> 8);
  cdb.at(at + 1) = static_cast<uint8_t>(v);
}

struct Answer {
  kvxsim::Result result;
  std::vector<uint8_t> data;
  kvxsim::Sense sense() const { return result.SenseCode(); }
  bool good() const { return result.Good(); }
};

inline Answer In(kvxsim::Drive& drive, const std::vector<uint8_t>& cdb, uint32_t length = 4096) {
  Answer a;
  a.data.assign(length, 0);
  a.result = drive.Execute(cdb.data(), static_cast<uint8_t>(cdb.size()), kvxsim::Direction::In,
                           a.data.data(), length);
  return a;
}

inline kvxsim::Result Out(kvxsim::Drive& drive, const std::vector<uint8_t>& cdb, std::vector<uint8_t> data) {
  return drive.Execute(cdb.data(), static_cast<uint8_t>(cdb.size()), kvxsim::Direction::Out,
                       data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
}

inline kvxsim::Result NoData(kvxsim::Drive& drive, const std::vector<uint8_t>& cdb) {
  return drive.Execute(cdb.data(), static_cast<uint8_t>(cdb.size()), kvxsim::Direction::None, nullptr, 0);
}

// The usual 10-byte read-style commands: bytes 2..5 a number, byte 6, allocation at 7..8.
inline std::vector<uint8_t> Cdb10(uint8_t opcode, uint8_t b1, uint32_t b2to5, uint8_t b6, uint16_t allocation) {
  std::vector<uint8_t> cdb(10, 0);
  cdb[0] = opcode;
  cdb[1] = b1;
  Put32(cdb, 2, b2to5);
  cdb[6] = b6;
  Put16(cdb, 7, allocation);
  return cdb;
}

inline std::vector<uint8_t> Read10(uint32_t lba, uint16_t count) { return Cdb10(0x28, 0, lba, 0, count); }

inline std::vector<uint8_t> ReadCd(uint32_t lba, uint32_t count, uint8_t flags = 0xF8, uint8_t sub = 0,
                                   uint8_t expected = 0) {
  std::vector<uint8_t> cdb(12, 0);
  cdb[0] = 0xBE;
  cdb[1] = static_cast<uint8_t>(expected << 2);
  Put32(cdb, 2, lba);
  cdb[6] = static_cast<uint8_t>(count >> 16);
  cdb[7] = static_cast<uint8_t>(count >> 8);
  cdb[8] = static_cast<uint8_t>(count);
  cdb[9] = flags;
  cdb[10] = sub;
  return cdb;
}

inline std::vector<uint8_t> Pattern(uint32_t seed, int64_t lba, size_t size = 2048) {
  std::vector<uint8_t> v(size);
  kvxsim::FillPattern(seed, lba, v);
  return v;
}

inline std::filesystem::path SampleDiscs() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "sim" / "discs";
}

}  // namespace simtest
