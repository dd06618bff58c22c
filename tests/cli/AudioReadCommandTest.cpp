// kvxdisc read of audio a person can trust: sectors the drive misreads (C2 pointers, or two reads
// compared under --paranoid) re-read until clean or reported damaged, the drive's read offset
// corrected across track boundaries, and the per-track checksums the summary gives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "image/AudioChecksums.h"
#include "image/GetImageInfo.h"
#include "platform/Bytes.h"
#include "support/RunCli.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Three audio tracks of 200 sectors each, back to back: boundaries at LBA 200 and 400.
std::string AudioDisc(bool c2, int offset, const std::string& faults) {
  return R"({ "drive": { "kind": "cd-reader", "c2": )" + std::string(c2 ? "true" : "false") +
         R"(, "readOffset": )" + std::to_string(offset) + R"( },
    "medium": { "type": "cd-rom", "tracks": [
      { "mode": "audio", "control": 0, "start": 0, "length": 200, "content": { "pattern": 3 } },
      { "mode": "audio", "control": 0, "start": 200, "length": 200, "content": { "pattern": 4 } },
      { "mode": "audio", "control": 0, "start": 400, "length": 200, "content": { "pattern": 5 } } ] },
    "faults": [ )" +
         faults + " ] }";
}

nlohmann::json Summary(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  nlohmann::json last;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "summary") last = j;
  }
  return last;
}

// whipper's accuraterip-checksum over one track of a BIN, as a WAV file; 0 when it gives nothing.
u32 OutsideAccurateRip(const fs::path& folder, const std::string& bin, size_t from, size_t bytes,
                       const char* version, int track, int total) {
  std::string wav(44, '\0');
  const auto le32 = [&](size_t at, u32 v) {
    bytes::StoreLe32(reinterpret_cast<u8*>(wav.data()) + at, v);
  };
  const auto le16 = [&](size_t at, u16 v) {
    bytes::StoreLe16(reinterpret_cast<u8*>(wav.data()) + at, v);
  };
  wav.replace(0, 4, "RIFF");
  le32(4, static_cast<u32>(36 + bytes));
  wav.replace(8, 8, "WAVEfmt ");
  le32(16, 16);
  le16(20, 1);  // PCM
  le16(22, 2);  // stereo
  le32(24, 44100);
  le32(28, 44100 * 4);
  le16(32, 4);
  le16(34, 16);
  wav.replace(36, 4, "data");
  le32(40, static_cast<u32>(bytes));
  wav += bin.substr(from, bytes);
  const fs::path path = folder / "track.wav";
  std::ofstream(path, std::ios::binary) << wav;
  const std::string command = std::string("accuraterip-checksum ") + version + " '" +
                              path.string() + "' " + std::to_string(track) + " " +
                              std::to_string(total);
  FILE* pipe = popen(command.c_str(), "r");
  char line[64] = {};
  const bool got = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) pclose(pipe);
  return got ? static_cast<u32>(std::strtoul(line, nullptr, 16)) : 0u;
}

class AudioReadCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::MapDrive('C', dir_.str()); }
  testsupport::CliOutcome Run(const std::string& args) {
    return testsupport::RunCli(dir_.path(), args);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name) << text;
  }
  std::string Read(const std::string& name) { return testsupport::ReadAll(dir_.path() / name); }
  testsupport::TempDir dir_;
};

// A misread at a track's start, at its end and across a boundary: a misread that passes (times 1)
// leaves the image as a clean read makes it; one that stays (times 0) is damaged, named in the
// summary and the map file, exit 3. The same with C2 pointers and, on a drive without them, with
// two reads compared.
TEST_F(AudioReadCommandTest, MisreadAudioIsReReadOrReportedDamaged) {
  Write("clean.json", AudioDisc(false, 0, ""));
  ASSERT_EQ(Run("read --sim clean.json --no-log clean.cue").status, 0);
  const std::string cleanBin = Read("clean.bin");
  ASSERT_EQ(cleanBin.size(), 600u * 2352);

  struct Place {
    const char* name;
    unsigned first, last;
  };
  const Place places[] = {
      {"track start", 200, 203}, {"track end", 196, 199}, {"boundary", 398, 401}};
  for (const bool c2 : {true, false}) {
    for (const Place& p : places) {
      for (const int times : {1, 0}) {
        SCOPED_TRACE(std::string(c2 ? "c2 " : "paranoid ") + p.name + " times " +
                     std::to_string(times));
        Write("d.json", AudioDisc(c2, 0,
                                  R"({ "kind": "c2", "first": )" + std::to_string(p.first) +
                                      R"(, "last": )" + std::to_string(p.last) + R"(, "times": )" +
                                      std::to_string(times) + " }"));
        const auto o =
            Run(std::string("read --sim d.json --no-log --force --json --mapfile d.map ") +
                (c2 ? "" : "--paranoid ") + "d.cue");
        const nlohmann::json s = Summary(o.out);
        EXPECT_EQ(s.value("audio_check", ""), c2 ? "c2" : "compare") << o.out;
        const unsigned count = p.last - p.first + 1;
        if (times == 1) {
          EXPECT_EQ(o.status, 0) << o.out << o.err;
          EXPECT_EQ(s.value("sectors_damaged", 99u), 0u) << o.out;
          EXPECT_TRUE(Read("d.bin") == cleanBin);
        } else {
          EXPECT_EQ(o.status, 3) << o.out << o.err;
          EXPECT_EQ(s.value("result", ""), "damaged") << o.out;
          EXPECT_EQ(s.value("sectors_damaged", 0u), count) << o.out;
          EXPECT_NE(o.out.find(R"({"event":"damaged","first":)" + std::to_string(p.first) +
                               R"(,"last":)" + std::to_string(p.last) + ","),
                    std::string::npos)
              << o.out;
          // The map file marks exactly the damaged run bad, in bytes of 2352-byte sectors.
          std::ostringstream bad;
          bad << "0x" << std::hex << std::uppercase << std::setfill('0') << std::setw(8)
              << p.first * 2352ull;
          const std::string map = Read("d.map");
          EXPECT_NE(map.find(bad.str()), std::string::npos) << map;
          EXPECT_NE(map.find("  -"), std::string::npos) << map;
          // The sectors outside the damage are the clean read's.
          const std::string bin = Read("d.bin");
          ASSERT_EQ(bin.size(), cleanBin.size());
          EXPECT_EQ(bin.compare(0, p.first * 2352ull, cleanBin, 0, p.first * 2352ull), 0);
          EXPECT_EQ(bin.compare((p.last + 1) * 2352ull, std::string::npos, cleanBin,
                                (p.last + 1) * 2352ull),
                    0);
          EXPECT_NE(bin.compare(p.first * 2352ull, count * 2352ull, cleanBin, p.first * 2352ull,
                                count * 2352ull),
                    0);
        }
      }
    }
  }
  // Without C2 and without --paranoid nothing tells a misread: the drive's answer is the image.
  Write("d.json", AudioDisc(false, 0, R"({ "kind": "c2", "first": 10, "last": 10, "times": 0 })"));
  const auto o = Run("read --sim d.json --no-log --force --json d.cue");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(Summary(o.out).value("audio_check", ""), "none") << o.out;
}

// A chunk that fails once (250) holds a misread that stays (245) and one that ends (240): read
// again alone, each passes the same check as in a chunk, so only 245 is damaged, in the summary and
// the map file (ddrescuelog lists its bad sectors where installed), and every other sector is the
// clean read's. With C2 pointers and, on a drive without them, with two reads compared.
TEST_F(AudioReadCommandTest, AudioReadAloneAfterAFailedChunkIsCheckedAsInIt) {
  Write("clean.json", AudioDisc(false, 0, ""));
  ASSERT_EQ(Run("read --sim clean.json --no-log clean.cue").status, 0);
  const std::string cleanBin = Read("clean.bin");
  for (const bool c2 : {true, false}) {
    SCOPED_TRACE(c2 ? "c2" : "paranoid");
    Write("d.json", AudioDisc(c2, 0,
                              R"({ "kind": "unreadable", "first": 250, "last": 250, "times": 1 },
                                 { "kind": "c2", "first": 245, "last": 245, "times": 0 },
                                 { "kind": "c2", "first": 240, "last": 240, "times": 2 })"));
    const auto o = Run(std::string("read --sim d.json --no-log --force --json --mapfile d.map ") +
                       (c2 ? "" : "--paranoid ") + "d.cue");
    EXPECT_EQ(o.status, 3) << o.out << o.err;
    const nlohmann::json s = Summary(o.out);
    EXPECT_EQ(s.value("audio_check", ""), c2 ? "c2" : "compare") << o.out;
    EXPECT_EQ(s.value("sectors_damaged", 0u), 1u) << o.out;
    EXPECT_NE(o.out.find(R"({"event":"damaged","first":245,"last":245,)"), std::string::npos)
        << o.out;
    const std::string map = Read("d.map");
    std::ostringstream bad;
    bad << "0x" << std::hex << std::uppercase << std::setfill('0') << std::setw(8) << 245 * 2352ull
        << "  0x" << std::setw(8) << 2352 << "  -";
    EXPECT_NE(map.find(bad.str()), std::string::npos) << map;
    if (testsupport::Installed("ddrescuelog")) {
      const fs::path list = dir_.path() / "bad.txt";
      ASSERT_EQ(std::system(("ddrescuelog -b 2352 -l- '" + (dir_.path() / "d.map").string() +
                             "' >'" + list.string() + "'")
                                .c_str()),
                0);
      EXPECT_EQ(testsupport::ReadAll(list), "245\n") << map;
    }
    const std::string bin = Read("d.bin");
    ASSERT_EQ(bin.size(), cleanBin.size());
    EXPECT_EQ(bin.compare(0, 245 * 2352ull, cleanBin, 0, 245 * 2352ull), 0);
    EXPECT_EQ(bin.compare(246 * 2352ull, std::string::npos, cleanBin, 246 * 2352ull), 0);
  }
}

// Drives with different read offsets, each corrected by its own: the images are the same but for
// the disc's first and last N samples, which a drive that cannot overread does not return; and the
// summary's checksums are those of the image's BIN, with "offset_corrected" on its own.
TEST_F(AudioReadCommandTest, ReadOffsetsCorrectedGiveOneImageAndItsChecksums) {
  Write("ref.json", AudioDisc(true, 0, ""));
  ASSERT_EQ(Run("read --sim ref.json --no-log ref.cue").status, 0);
  const std::string ref = Read("ref.bin");
  // whipper's tool, where installed, as an outside computation of the AccurateRip values.
  const bool outsideTool = std::system("command -v accuraterip-checksum >/dev/null 2>&1") == 0;
  for (const int n : {-30, 0, 6, 667}) {
    SCOPED_TRACE("offset " + std::to_string(n));
    Write("o.json", AudioDisc(true, n, ""));
    const auto o = Run("read --sim o.json --no-log --force --json --read-offset " +
                       std::to_string(n) + " o.cue");
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const std::string bin = Read("o.bin");
    ASSERT_EQ(bin.size(), ref.size());
    const size_t edge = static_cast<size_t>(n < 0 ? -n : n) * 4;
    EXPECT_EQ(bin.compare(edge, bin.size() - 2 * edge, ref, edge, ref.size() - 2 * edge), 0);
    if (n != 0) {
      // Uncorrected, the same drive's image is shifted: the correction is what made them agree.
      const auto raw = Run("read --sim o.json --no-log --force raw.cue");
      ASSERT_EQ(raw.status, 0) << raw.out;
      const std::string shifted = Read("raw.bin");
      EXPECT_NE(shifted.compare(edge, shifted.size() - 2 * edge, ref, edge, ref.size() - 2 * edge),
                0);
    }

    const nlohmann::json s = Summary(o.out);
    EXPECT_EQ(s.value("offset_corrected", false), n != 0) << o.out;
    auto info = std::make_unique<ImageInfo>();
    ASSERT_EQ(GetImageInfo(info.get(), "C:\\o.cue", 0), 1);
    DiscChecksums sums;
    ASSERT_TRUE(ChecksumImageFiles(*info, &sums));
    ASSERT_EQ(s["tracks"].size(), 3u) << o.out;
    for (size_t k = 0; k < 3; ++k) {
      const nlohmann::json& t = s["tracks"][k];
      EXPECT_EQ(t.value("number", 0u), k + 1);
      EXPECT_EQ(t.value("crc32", ""), Hex8(sums.tracks[k].sums.crc32));
      EXPECT_EQ(t.value("accuraterip_v1", ""), Hex8(sums.tracks[k].sums.accurateRipV1));
      EXPECT_EQ(t.value("accuraterip_v2", ""), Hex8(sums.tracks[k].sums.accurateRipV2));
      // The CRC of each track's bytes of the BIN, taken here on its own.
      const std::string_view track = std::string_view(bin).substr(k * 200 * 2352, 200 * 2352);
      EXPECT_EQ(t.value("crc32", ""),
                Hex8(Crc32Update(0, {reinterpret_cast<const u8*>(track.data()), track.size()})));
      if (outsideTool) {
        const int number = static_cast<int>(k + 1);
        EXPECT_EQ(t.value("accuraterip_v1", ""),
                  Hex8(OutsideAccurateRip(dir_.path(), bin, k * 200 * 2352, 200 * 2352,
                                          "--accuraterip-v1", number, 3)));
        EXPECT_EQ(t.value("accuraterip_v2", ""),
                  Hex8(OutsideAccurateRip(dir_.path(), bin, k * 200 * 2352, 200 * 2352,
                                          "--accuraterip-v2", number, 3)));
      }
    }
    EXPECT_EQ(s.value("cddb_id", ""), Hex8(sums.ids.cddb));
    EXPECT_EQ(s.value("accuraterip_id1", ""), Hex8(sums.ids.id1));
    EXPECT_EQ(s.value("accuraterip_id2", ""), Hex8(sums.ids.id2));

    if (n == 6) {
      // The same disc read as MDS/MDF and KVX, corrected the same: the same sums, by read and info.
      for (const char* other : {"o.mds", "o.kvx"}) {
        SCOPED_TRACE(other);
        const auto r =
            Run("read --sim o.json --no-log --force --json --read-offset 6 " + std::string(other));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(Summary(r.out)["tracks"], s["tracks"]) << r.out;
        EXPECT_EQ(Summary(r.out).value("cddb_id", ""), s.value("cddb_id", "")) << r.out;
        const auto i = Run("info " + std::string(other));
        EXPECT_NE(i.out.find("track 2: crc32 " + Hex8(sums.tracks[1].sums.crc32)),
                  std::string::npos)
            << i.out;
      }
    }

    // info computes the same from the image.
    const auto i = Run("info o.cue");
    ASSERT_EQ(i.status, 0) << i.out << i.err;
    EXPECT_NE(i.out.find("track 3: crc32 " + Hex8(sums.tracks[2].sums.crc32) + ", accuraterip v1 " +
                         Hex8(sums.tracks[2].sums.accurateRipV1) + ", v2 " +
                         Hex8(sums.tracks[2].sums.accurateRipV2)),
              std::string::npos)
        << i.out;
    EXPECT_NE(i.out.find("cddb disc id: " + Hex8(sums.ids.cddb)), std::string::npos) << i.out;
  }
}

// The lead-in's CD-Text lands in the CUE sheet (as other tools read it) and in a KVX's "CDTX"
// chunk; disc, read and info show it, and a pack whose CRC is wrong is left out with a note.
TEST_F(AudioReadCommandTest, CdTextIsKeptInTheImageAndShown) {
  Write("t.json", R"({ "drive": { "kind": "cd-reader" }, "medium": { "type": "cd-rom",
    "cdText": { "title": "Tides", "performer": "The Band", "songwriter": "A. Writer",
                "tracks": [ { "title": "First", "performer": "One" }, { "title": "Second", "performer": "Two" } ] },
    "tracks": [ { "mode": "audio", "control": 0, "start": 0, "length": 300, "content": { "pattern": 3 } },
                { "mode": "audio", "control": 0, "start": 300, "length": 300, "content": { "pattern": 4 } } ] } })");
  const std::string discLines =
      "cd-text disc: title \"Tides\", performer \"The Band\", songwriter \"A. Writer\"\n"
      "cd-text track 1: title \"First\", performer \"One\"\n"
      "cd-text track 2: title \"Second\", performer \"Two\"\n";
  const auto disc = Run("disc --sim t.json");
  EXPECT_NE(disc.out.find(discLines), std::string::npos) << disc.out;

  ASSERT_EQ(Run("read --sim t.json --no-log t.cue").status, 0);
  const std::string sheet = Read("t.cue");
  EXPECT_EQ(
      sheet.find("TITLE \"Tides\"\r\nPERFORMER \"The Band\"\r\nSONGWRITER \"A. Writer\"\r\nFILE "),
      0u)
      << sheet;
  EXPECT_NE(
      sheet.find(
          "  TRACK 02 AUDIO\r\n    TITLE \"Second\"\r\n    PERFORMER \"Two\"\r\n    INDEX 01"),
      std::string::npos)
      << sheet;
  EXPECT_NE(Run("info t.cue").out.find(discLines), std::string::npos);
  if (std::system("command -v cd-info >/dev/null 2>&1") == 0) {
    // libcdio's own CUE parser, an outside reader of the sheet.
    const std::string command =
        "cd '" + dir_.str() +
        "' && cd-info --no-header --no-device-info --cue-file t.cue >cd-info.txt 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << Read("cd-info.txt");
    const std::string cdInfo = Read("cd-info.txt");
    EXPECT_NE(cdInfo.find("CD-TEXT for Disc:\n\tTITLE: Tides\n\tPERFORMER: The Band"),
              std::string::npos)
        << cdInfo;
    EXPECT_NE(cdInfo.find("CD-TEXT for Track  2:\n\tTITLE: Second\n\tPERFORMER: Two"),
              std::string::npos)
        << cdInfo;
  }

  const auto read = Run("read --sim t.json --no-log --json t.kvx");
  ASSERT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find(R"("cd_text":{"performer":"The Band","title":"Tides"})"),
            std::string::npos)
      << read.out;
  EXPECT_NE(Run("info t.kvx").out.find(discLines), std::string::npos);

  // One pack of the chunk damaged: its text is gone, the rest stays, and info says why.
  std::string kvx = Read("t.kvx");
  const size_t chunk = kvx.rfind("CDTX");
  ASSERT_NE(chunk, std::string::npos);
  kvx[chunk + 8 + 4] ^=
      0x20;  // the first pack's first character: "Tides" becomes "tides", CRC wrong
  std::ofstream(dir_.path() / "t.kvx", std::ios::binary | std::ios::trunc) << kvx;
  const auto info = Run("info t.kvx");
  ASSERT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("cd-text: 1 packs with a wrong CRC ignored\n"), std::string::npos)
      << info.out;
  EXPECT_EQ(info.out.find("ides"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("cd-text track 2: title \"Second\""), std::string::npos) << info.out;
}

}  // namespace
