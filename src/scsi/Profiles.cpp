#include "scsi/Profiles.h"

#include <algorithm>

namespace {

constexpr size_t kCurrentProfileOffset = 6;
constexpr size_t kAdditionalLengthOffset = 11;
constexpr size_t kFirstDescriptor = 12;
constexpr size_t kDescriptorSize = 4;

}  // namespace

const ProfileClass* FindProfileClass(u32 profile) {
  for (const ProfileClass& p : kProfileClasses) {
    if (p.profile == profile) return &p;
  }
  return nullptr;
}

ProfileList DecodeProfileList(std::span<const u8> answer) {
  ProfileList list;
  if (answer.size() >= kCurrentProfileOffset + 2) {
    list.currentProfile = bytes::LoadBe16(&answer[kCurrentProfileOffset]);
  }
  if (answer.size() <= kAdditionalLengthOffset) return list;
  // The drive's count is untrusted: it never reaches past the answer.
  size_t count = (answer[kAdditionalLengthOffset] + kDescriptorSize - 1) / kDescriptorSize;
  count = std::min(count,
                   (answer.size() - std::min(answer.size(), kFirstDescriptor)) / kDescriptorSize);
  for (size_t i = 0; i < count; ++i) {
    list.profiles.push_back(bytes::LoadBe16(&answer[kFirstDescriptor + kDescriptorSize * i]));
  }
  return list;
}

DriveKind DriveKindOf(const ProfileList& list) {
  u32 cdWritable = 0;
  u32 dvdWritable = 0;
  for (u16 number : list.profiles) {
    const ProfileClass* p = FindProfileClass(number);
    if (p == nullptr) continue;
    cdWritable += p->cdWriterProfile;
    dvdWritable += p->dvdWriterProfile;
  }
  return DriveKind{cdWritable >= 2, dvdWritable >= 2};
}

const char* DriveKindName(const DriveKind& kind) { return kind.Burner() ? "burner" : "reader"; }

const char* DriveKindWrites(const DriveKind& kind) {
  if (kind.cdWriter && kind.dvdWriter) return "writes CDs and DVDs";
  if (kind.cdWriter) return "writes CDs";
  if (kind.dvdWriter) return "writes DVDs";
  return "reads only";
}
