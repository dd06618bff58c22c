#include "disc/CdText.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Lays texts out as a lead-in does: one string per track from `firstTrack` on, zero-terminated,
// cut into 12-byte pieces, each pack naming the track of its first character and how many
// characters of the text in progress came before it.
void AppendPacks(std::vector<u8>* out, u8 type, u32 firstTrack,
                 const std::vector<std::string>& texts, u8* sequence) {
  std::string run;
  std::vector<u32> trackAt;
  std::vector<u32> charsBefore;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    for (std::size_t c = 0; c <= texts[k].size(); ++c) {
      run.push_back(c < texts[k].size() ? texts[k][c] : '\0');
      trackAt.push_back(firstTrack + static_cast<u32>(k));
      charsBefore.push_back(static_cast<u32>(c));
    }
  }
  while (run.size() % 12 != 0) {
    run.push_back('\0');
    trackAt.push_back(trackAt.back() + 1);
    charsBefore.push_back(0);
  }
  for (std::size_t at = 0; at < run.size(); at += 12) {
    u8 pack[kCdTextPackSize] = {};
    pack[0] = type;
    pack[1] = static_cast<u8>(trackAt[at]);
    pack[2] = (*sequence)++;
    pack[3] = static_cast<u8>(std::min<u32>(charsBefore[at], 15));
    for (int i = 0; i < 12; ++i) pack[4 + i] = static_cast<u8>(run[at + i]);
    bytes::StoreBe16(pack + 16, CdTextPackCrc(std::span<const u8>(pack, 16)));
    out->insert(out->end(), pack, pack + kCdTextPackSize);
  }
}

std::vector<u8> WithHeader(const std::vector<u8>& packs) {
  std::vector<u8> answer(packs.size() + 4, 0);
  bytes::StoreBe16(answer.data(), static_cast<u16>(packs.size() + 2));
  std::copy(packs.begin(), packs.end(), answer.begin() + 4);
  return answer;
}

TEST(CdTextTest, CrcIsTheInvertedCcittCheckValue) {
  // CRC-16 with polynomial 0x1021 and initial value 0 gives 0x31C3 over "123456789"; packs carry
  // it inverted.
  const std::string check = "123456789";
  EXPECT_EQ(CdTextPackCrc({reinterpret_cast<const u8*>(check.data()), check.size()}), 0xCE3C);
}

TEST(CdTextTest, DecodesDiscAndTrackTextsAcrossPacks) {
  std::vector<u8> packs;
  u8 sequence = 0;
  AppendPacks(&packs, 0x80, 0, {"A Rather Long Album Title", "One", "Second Song", "3"}, &sequence);
  AppendPacks(&packs, 0x81, 0, {"The Band", "The Band", "\t", "Guest"}, &sequence);
  AppendPacks(&packs, 0x82, 0, {"", "Writer"}, &sequence);
  const CdText text = DecodeCdText(WithHeader(packs));
  EXPECT_EQ(text.badPacks, 0u);
  EXPECT_EQ(text.disc.title, "A Rather Long Album Title");
  EXPECT_EQ(text.disc.performer, "The Band");
  ASSERT_EQ(text.tracks.size(), 4u);
  EXPECT_EQ(text.Track(1).title, "One");
  EXPECT_EQ(text.Track(2).title, "Second Song");
  EXPECT_EQ(text.Track(3).title, "3");
  EXPECT_EQ(text.Track(2).performer, "The Band") << "a TAB repeats the track before";
  EXPECT_EQ(text.Track(3).performer, "Guest");
  EXPECT_EQ(text.Track(1).songwriter, "Writer");
  EXPECT_EQ(text.packs.size(), packs.size());
  EXPECT_EQ(CueCdTextLines(text.disc, ""),
            "TITLE \"A Rather Long Album Title\"\r\nPERFORMER \"The Band\"\r\n");
  EXPECT_EQ(CueCdTextLines(text.Track(1), "    "),
            "    TITLE \"One\"\r\n    PERFORMER \"The Band\"\r\n    SONGWRITER \"Writer\"\r\n");
}

TEST(CdTextTest, PackWithAWrongCrcIsDroppedAndTheNextTextStartsClean) {
  std::vector<u8> packs;
  u8 sequence = 0;
  AppendPacks(&packs, 0x80, 0, {"Album", "First Track Title", "Two", "Three"}, &sequence);
  // The second pack holds the middle of track 1's title: spoil it.
  packs[kCdTextPackSize + 5] ^= 0x20;
  const CdText text = DecodeCdText(WithHeader(packs));
  EXPECT_EQ(text.badPacks, 1u);
  EXPECT_EQ(text.disc.title, "Album");
  EXPECT_EQ(text.Track(1).title, "") << "no half title from the packs either side";
  EXPECT_EQ(text.Track(2).title, "Two");
  EXPECT_EQ(text.Track(3).title, "Three");
  EXPECT_EQ(text.packs.size(), packs.size() - kCdTextPackSize);
}

TEST(CdTextTest, ShortOrLyingAnswersAreReadOnlyAsFarAsTheyGo) {
  std::vector<u8> packs;
  u8 sequence = 0;
  AppendPacks(&packs, 0x80, 0, {"Album", "One"}, &sequence);
  std::vector<u8> answer = WithHeader(packs);
  bytes::StoreBe16(answer.data(), 0xFFFF);  // claims far more than there is
  EXPECT_EQ(DecodeCdText(answer).Track(1).title, "One");
  answer.resize(4 + kCdTextPackSize + 7);  // a pack and a piece
  const CdText cut = DecodeCdText(answer);
  EXPECT_EQ(cut.packs.size(), kCdTextPackSize);
  EXPECT_TRUE(DecodeCdText(std::vector<u8>(3)).Empty());
  // Block 1 (a second language) is counted, not mixed into block 0.
  std::vector<u8> other;
  AppendPacks(&other, 0x80, 0, {"Zweite"}, &sequence);
  other[3] |= 0x10;
  bytes::StoreBe16(other.data() + 16, CdTextPackCrc(std::span<const u8>(other.data(), 16)));
  const CdText second = DecodeCdText(other, false);
  EXPECT_EQ(second.skippedPacks, 1u);
  EXPECT_TRUE(second.Empty());
}

}  // namespace
