// A simulated DVD-ROM drive for the copy: the same drive at ASPI host adapter 1, target 0 and as
// the pass-through device behind letter V:, serving an image file. "C:\burn.log" and the copy's
// destination letter T: point into a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <kvxsim/Sim.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dvdcopy/Direct.h"
#include "runtime/ErrorLog.h"
#include "support/TempDir.h"

namespace copytest {

namespace fs = std::filesystem;

inline constexpr u8 kHostAdapter = 1;
inline constexpr u8 kTarget = 0;
inline constexpr DirectAddress kAspiAddress = (u32{kHostAdapter} << 16) | (u32{kTarget} << 8);
inline constexpr char kLetter = 'V';
inline constexpr const char kDeviceName[] = "dvdcopy";

// Bytes that differ from file to file and from sector to sector.
inline std::vector<uint8_t> Pattern(uint32_t seed, size_t size) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

inline void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> ReadFile(const fs::path& path) {
  const std::string text = testsupport::ReadAll(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Every regular file below root, by its path relative to root.
inline std::map<std::string, std::vector<uint8_t>> ReadTree(const fs::path& root) {
  std::map<std::string, std::vector<uint8_t>> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
  }
  return tree;
}

inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string Quote(const fs::path& p) { return std::string("'") + p.string() + "'"; }

// A UDF image of a folder made by genisoimage.
inline bool MakeUdfWithGenisoimage(const fs::path& source, const fs::path& iso,
                                   const std::string& extra = "") {
  const std::string cmd = std::string("genisoimage -quiet -udf ") + extra + " -o " + Quote(iso) + " " +
                          Quote(source) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// What 7z takes out of an image's UDF volume.
inline bool ExtractWith7z(const fs::path& iso, const fs::path& out) {
  const std::string cmd = std::string("7z x -y -tudf -o") + Quote(out) + " " + Quote(iso) + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class CopyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::MapDrive('C', dir_.str());
    fs::create_directories(dir_.path() / "t");
    testsupport::MapDrive('T', (dir_.path() / "t").string());
    ::setenv((std::string("KVXDISC_DEVICE_") + kLetter).c_str(),
             (std::string("sim:") + kDeviceName).c_str(), 1);
  }

  void TearDown() override {
    theErrorLog.Open(1, "");
    DirectState.spti = 0;
    DirectUnload();
    DirectState = DirectPathState{};
    kvxsim::DetachAll();
  }

  // A DVD-ROM drive serving the image file, attached at both places.
  void InsertImage(const fs::path& iso,
                   kvxsim::Personality personality = kvxsim::Personality::DvdReader()) {
    drive_ = std::make_shared<kvxsim::Drive>(
        std::move(personality),
        kvxsim::Medium::PressedData(kvxsim::MediumType::DvdRom, 0,
                                    kvxsim::Content::MakeIso(iso.string())));
    kvxsim::AttachAspi(kHostAdapter, kTarget, drive_);
    kvxsim::AttachDevice(kDeviceName, drive_);
  }

  fs::path SaveImage(const std::vector<uint8_t>& image, const std::string& name = "disc.iso") {
    const fs::path p = dir_.path() / name;
    WriteFile(p, image);
    return p;
  }

  std::string LogText() {
    theErrorLog.Open(1, "");
    return testsupport::ReadAll(dir_.path() / "burn.log");
  }

  // READ(10) commands the drive saw: first LBA and sector count of each.
  std::vector<std::pair<uint32_t, uint32_t>> Reads() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& c : drive_->Log()) {
      if (c.opcode() != 0x28 || c.cdb.size() < 9) continue;
      const uint32_t lba = uint32_t{c.cdb[2]} << 24 | uint32_t{c.cdb[3]} << 16 |
                           uint32_t{c.cdb[4]} << 8 | c.cdb[5];
      out.emplace_back(lba, uint32_t{c.cdb[7]} << 8 | c.cdb[8]);
    }
    return out;
  }

  fs::path Dest() const { return dir_.path() / "t"; }

  testsupport::TempDir dir_;
  std::shared_ptr<kvxsim::Drive> drive_;
};

}  // namespace copytest
