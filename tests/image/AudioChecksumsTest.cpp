#include "image/AudioChecksums.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/GetImageInfo.h"
#include "support/TempDir.h"

namespace {

std::span<const u8> Text(const char* s) {
  return {reinterpret_cast<const u8*>(s), std::char_traits<char>::length(s)};
}

std::vector<u8> Samples(const std::vector<u32>& words) {
  std::vector<u8> out(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) bytes::StoreLe32(out.data() + 4 * i, words[i]);
  return out;
}

TEST(AudioChecksumsTest, Crc32KnownAnswers) {
  EXPECT_EQ(Crc32Update(0, Text("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32Update(0, {}), 0u);
  // Fed in two pieces, the same value.
  EXPECT_EQ(Crc32Update(Crc32Update(0, Text("1234")), Text("56789")), 0xCBF43926u);
}

// Values worked out by hand from the definition: v1 sums sample x position, v2 sums both halves of
// each 64-bit product; the disc's first audio track starts counting at position 2940 (five sectors
// less one sample), its last stops 2940 samples before its end.
TEST(AudioChecksumsTest, AccurateRipByHand) {
  struct Case {
    const char* what;
    std::vector<u32> words;
    bool first, last;
    u32 v1, v2;
  };
  std::vector<u32> edge(2 * kAccurateRipEdgeSamples + 2, 0);
  edge[2938] = 7;                // position 2939: left out of a first track
  edge[2939] = 1;                // position 2940: the first one counted
  edge[edge.size() - 2941] = 1;  // position n - 2940: the last one counted in a last track
  edge[edge.size() - 2940] = 5;  // position n - 2939: left out
  const u32 n = static_cast<u32>(edge.size());
  const std::vector<Case> cases = {
      {"middle track", {1, 2, 3}, false, false, 1 * 1 + 2 * 2 + 3 * 3, 14},
      {"v2 folds the high half in", {0, 0xFFFFFFFFu}, false, false, 0xFFFFFFFEu, 0xFFFFFFFFu},
      {"first track's edge", edge, true, false, 2940 + (n - 2940) * 1 + (n - 2939) * 5,
       2940 + (n - 2940) + (n - 2939) * 5},
      {"last track's edge", edge, false, true, 2939 * 7 + 2940 + (n - 2940),
       2939 * 7 + 2940 + (n - 2940)},
      {"only track: both edges", edge, true, true, 2940 + (n - 2940), 2940 + (n - 2940)},
  };
  for (const Case& c : cases) {
    const std::vector<u8> data = Samples(c.words);
    CTrackChecksummer sum(c.words.size(), c.first, c.last);
    sum.Add(data);
    EXPECT_EQ(sum.Result().accurateRipV1, c.v1) << c.what;
    EXPECT_EQ(sum.Result().accurateRipV2, c.v2) << c.what;
    EXPECT_EQ(sum.Result().crc32, Crc32Update(0, data)) << c.what;
  }
}

TEST(AudioChecksumsTest, AnySplitOfTheBytesGivesTheSameValues) {
  std::mt19937 rng(7);
  std::vector<u32> words(5000);
  for (u32& w : words) w = rng();
  const std::vector<u8> data = Samples(words);
  CTrackChecksummer whole(words.size(), true, true);
  whole.Add(data);
  CTrackChecksummer pieces(words.size(), true, true);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % 2353);
    pieces.Add(std::span<const u8>(data).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(pieces.Result().accurateRipV1, whole.Result().accurateRipV1);
  EXPECT_EQ(pieces.Result().accurateRipV2, whole.Result().accurateRipV2);
  EXPECT_EQ(pieces.Result().crc32, whole.Result().crc32);
}

AudioLayout Layout(const std::vector<u32>& starts, const std::vector<bool>& audio, u32 leadOut) {
  AudioLayout layout;
  layout.trackCount = static_cast<u32>(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    layout.starts[i] = starts[i];
    layout.audio[i] = audio[i];
  }
  layout.leadOut = leadOut;
  return layout;
}

// Published disc ids of two real discs, as the database's own programs compute them: an enhanced
// CD (ten audio tracks, then a data session) and a mixed-mode CD (a data track 1, then 28 audio).
TEST(AudioChecksumsTest, PublishedDiscIds) {
  const AudioLayout enhanced =
      Layout({0, 12617, 40337, 63075, 93260, 117965, 151715, 184190, 215110, 247305, 281585},
             {true, true, true, true, true, true, true, true, true, true, false}, 333651);
  const AccurateRipIds e = AccurateRipDiscIds(enhanced);
  EXPECT_EQ(e.audioTracks, 10u);
  EXPECT_EQ(Hex8(e.id1), "00164419");
  EXPECT_EQ(Hex8(e.id2), "00b9f6e2");
  EXPECT_EQ(Hex8(e.cddb), "9e11600b");

  std::vector<u32> starts = {150,    66728,  76502,  85963,  93760,  104048, 116066, 124743,
                             134206, 142916, 151852, 160720, 169425, 178731, 188459, 196711,
                             206354, 214845, 223686, 225746, 226384, 232668, 239447, 239931,
                             244989, 254264, 260066, 261222, 261674};
  for (u32& s : starts) s -= 150;
  std::vector<bool> audio(starts.size(), true);
  audio[0] = false;
  const AccurateRipIds m = AccurateRipDiscIds(Layout(starts, audio, 261976 - 150));
  EXPECT_EQ(m.audioTracks, 28u);
  EXPECT_EQ(Hex8(m.id1), "00517a54");
  EXPECT_EQ(Hex8(m.id2), "05a845d2");
  EXPECT_EQ(Hex8(m.cddb), "af0da31d");
}

TEST(AudioChecksumsTest, LayoutOfARecordTakesAudioFromTheControlNibble) {
  DiscInfo info{};
  info.trackCount = 3;
  info.sectorCount = 5000;
  const u32 starts[] = {0, 1000, 3000};
  const u8 controls[] = {0x00, 0x01, 0x04};  // audio, pre-emphasised audio, data
  for (u32 i = 0; i < 3; ++i) {
    info.tracks[i].trackNo = static_cast<u8>(i + 1);
    info.tracks[i].startLba = starts[i];
    info.tracks[i].dataMode = DATA_MODE_UNKNOWN;
    info.tracks[i].trackControl = controls[i];
  }
  const AudioLayout layout = AudioLayoutOf(info);
  ASSERT_EQ(layout.trackCount, 3u);
  EXPECT_TRUE(layout.audio[0]);
  EXPECT_TRUE(layout.audio[1]);
  EXPECT_FALSE(layout.audio[2]);
  EXPECT_EQ(layout.leadOut, 5000u);
}

#if !defined(_WIN32)
// Against an outside implementation where one is installed: whipper's accuraterip-checksum reads
// a WAV file of the track.
TEST(AudioChecksumsTest, AgreesWithAccurateRipChecksumTool) {
  if (std::system("command -v accuraterip-checksum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "accuraterip-checksum (whipper) is not installed";
  }
  testsupport::TempDir dir;
  std::mt19937 rng(11);
  const u32 sectors = 40;
  std::vector<u32> words(sectors * kSamplesPerSector);
  for (u32& w : words) w = rng();
  const std::vector<u8> data = Samples(words);
  std::vector<u8> wav(44);
  const auto le32 = [&](std::size_t at, u32 v) { bytes::StoreLe32(wav.data() + at, v); };
  std::memcpy(wav.data(), "RIFF", 4);
  le32(4, static_cast<u32>(36 + data.size()));
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  le32(16, 16);
  bytes::StoreLe16(wav.data() + 20, 1);  // PCM
  bytes::StoreLe16(wav.data() + 22, 2);  // stereo
  le32(24, 44100);
  le32(28, 44100 * 4);
  bytes::StoreLe16(wav.data() + 32, 4);
  bytes::StoreLe16(wav.data() + 34, 16);
  std::memcpy(wav.data() + 36, "data", 4);
  le32(40, static_cast<u32>(data.size()));
  wav.insert(wav.end(), data.begin(), data.end());
  const std::string path = dir / "track.wav";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const auto tool = [&](const char* version, int track, int total) {
    const std::string command = std::string("accuraterip-checksum ") + version + " '" + path +
                                "' " + std::to_string(track) + " " + std::to_string(total);
    FILE* pipe = popen(command.c_str(), "r");
    char line[64] = {};
    const bool got = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe != nullptr) pclose(pipe);
    return got ? static_cast<u32>(std::strtoul(line, nullptr, 16)) : 0u;
  };
  const struct { int track, total; } positions[] = {{1, 3}, {2, 3}, {3, 3}, {1, 1}};
  for (const auto& p : positions) {
    CTrackChecksummer sum(words.size(), p.track == 1, p.track == p.total);
    sum.Add(data);
    EXPECT_EQ(sum.Result().accurateRipV1, tool("--accuraterip-v1", p.track, p.total))
        << "track " << p.track << " of " << p.total;
    EXPECT_EQ(sum.Result().accurateRipV2, tool("--accuraterip-v2", p.track, p.total))
        << "track " << p.track << " of " << p.total;
  }
}
#endif

}  // namespace

namespace {

// An image of audio tracks with traceable samples, described as a parser would: track 2 with a
// pregap the image holds as disc sectors, track 3 gapless, track 4 data.
TEST(AudioChecksumsTest, ImageTracksRunFromIndex01ToTheNextIndex01) {
  for (const u32 stride : {2352u, 2448u}) {
    const u32 starts[] = {0, 400, 700, 900};  // INDEX 01 of tracks 1-4; track 2's INDEX 00 at 250
    const u32 total = 1000;
    std::vector<u8> image(u64{total} * stride);
    for (u32 s = 0; s < total; ++s) {
      for (u32 i = 0; i < 2352; i += 4)
        bytes::StoreLe32(image.data() + u64{s} * stride + i, s * 7919 + i);
      for (u32 i = 2352; i < stride; ++i) image[u64{s} * stride + i] = 0xA5;  // sub-channel
    }
    DiscInfo info{};
    info.trackCount = 4;
    info.sectorCount = total;
    info.bytesPerSector = stride;
    for (u32 k = 0; k < 4; ++k) {
      TrackEntry& t = info.tracks[k];
      t.trackNo = static_cast<u8>(k + 1);
      t.startLba = starts[k];
      t.length = (k + 1 < 4 ? starts[k + 1] : total) - starts[k];
      t.dataMode = k == 3 ? DATA_MODE_1 : DATA_MODE_UNKNOWN;
      t.trackControl = k == 3 ? 0x04 : 0x00;
      t.fpos1 = t.fpos2 = u64{starts[k]} * stride;
      t.fpos3 = u64{starts[k] + t.length} * stride;
    }
    // Track 2's pregap (LBA 250-399) is held in the image; track 1's data row ends before it.
    info.tracks[0].length = 250;
    info.tracks[0].fpos3 = u64{250} * stride;
    info.tracks[1].pregapSectors = 150;
    info.tracks[1].fpos1 = u64{250} * stride;
    const ImageReadFn read = [&](u64 offset, u8* buffer, u32 length) {
      if (offset + length > image.size()) return false;
      std::memcpy(buffer, image.data() + offset, length);
      return true;
    };
    DiscChecksums sums;
    ASSERT_TRUE(ChecksumImage(info, read, &sums));
    ASSERT_EQ(sums.tracks.size(), 3u) << "the data track has none";
    const struct {
      u32 from, to;
      bool first, last;
    } ranges[] = {{0, 400, true, false}, {400, 700, false, false}, {700, 900, false, true}};
    for (u32 k = 0; k < 3; ++k) {
      std::vector<u8> audio;
      for (u32 s = ranges[k].from; s < ranges[k].to; ++s) {
        audio.insert(audio.end(), image.begin() + u64{s} * stride,
                     image.begin() + u64{s} * stride + 2352);
      }
      CTrackChecksummer expect(audio.size() / 4, ranges[k].first, ranges[k].last);
      expect.Add(audio);
      EXPECT_EQ(sums.tracks[k].number, k + 1);
      EXPECT_EQ(sums.tracks[k].sectors, ranges[k].to - ranges[k].from) << "track " << k + 1;
      EXPECT_EQ(sums.tracks[k].sums.crc32, expect.Result().crc32)
          << "track " << k + 1 << ", stride " << stride;
      EXPECT_EQ(sums.tracks[k].sums.accurateRipV1, expect.Result().accurateRipV1)
          << "track " << k + 1;
      EXPECT_EQ(sums.tracks[k].sums.accurateRipV2, expect.Result().accurateRipV2)
          << "track " << k + 1;
    }
    EXPECT_EQ(sums.ids.audioTracks, 3u);
    // An image shorter than its rows gives no values rather than values of part of the audio.
    image.resize(image.size() / 2);
    EXPECT_FALSE(ChecksumImage(info, read, &sums));
  }
}

}  // namespace

namespace {

// A CUE/BIN as rippers write it (one BIN, INDEX 00 inside it): the sums come from the sheet's own
// layout, track 2's pregap counted to track 1.
TEST(AudioChecksumsTest, CueSheetImageThroughTheParser) {
  testsupport::TempDir dir;
  testsupport::MapDrive('T', dir.str());
  const u32 total = 900;
  std::vector<u8> bin(u64{total} * 2352);
  for (u32 i = 0; i < bin.size(); i += 4) bytes::StoreLe32(bin.data() + i, i * 2654435761u);
  std::ofstream(dir / "a.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
  std::ofstream(dir / "a.cue", std::ios::binary)
      << "FILE \"a.bin\" BINARY\r\n"
         "  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n"
         "  TRACK 02 AUDIO\r\n    INDEX 00 00:04:00\r\n    INDEX 01 00:06:00\r\n"  // LBA 300 / 450
         "  TRACK 03 AUDIO\r\n    INDEX 01 00:08:00\r\n";                          // LBA 600
  auto info = std::make_unique<ImageInfo>();
  ASSERT_EQ(GetImageInfo(info.get(), "T:\\a.cue", 0), 1);
  DiscChecksums sums;
  ASSERT_TRUE(ChecksumImageFiles(*info, &sums));
  ASSERT_EQ(sums.tracks.size(), 3u);
  const struct { u32 from, to; } ranges[] = {{0, 450}, {450, 600}, {600, 900}};
  for (u32 k = 0; k < 3; ++k) {
    const std::span<const u8> audio(bin.data() + u64{ranges[k].from} * 2352,
                                    u64{ranges[k].to - ranges[k].from} * 2352);
    CTrackChecksummer expect(audio.size() / 4, k == 0, k == 2);
    expect.Add(audio);
    EXPECT_EQ(sums.tracks[k].sums.accurateRipV1, expect.Result().accurateRipV1)
        << "track " << k + 1;
    EXPECT_EQ(sums.tracks[k].sums.crc32, Crc32Update(0, audio)) << "track " << k + 1;
  }
}

}  // namespace
