// Saving a medium as a disc description plus one data file of its sectors, so that a later
// process loads what a drive recorded like any other disc.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Internal.h"

namespace kvxsim {

namespace {

using json = nlohmann::ordered_json;

const char* TypeName(MediumType type) {
  switch (type) {
    case MediumType::None: return "none";
    case MediumType::CdRom: return "cd-rom";
    case MediumType::CdR: return "cd-r";
    case MediumType::CdRw: return "cd-rw";
    case MediumType::DvdRom: return "dvd-rom";
    case MediumType::DvdR: return "dvd-r";
    case MediumType::DvdRwRestricted: return "dvd-rw-ro";
    case MediumType::DvdRwSequential: return "dvd-rw-seq";
    case MediumType::DvdPlusR: return "dvd+r";
    case MediumType::DvdPlusRw: return "dvd+rw";
    case MediumType::DvdPlusRDl: return "dvd+r-dl";
    case MediumType::DvdRam: return "dvd-ram";
  }
  return "none";
}

const char* StateName(DiscState state) {
  switch (state) {
    case DiscState::Blank: return "blank";
    case DiscState::Appendable: return "appendable";
    case DiscState::Complete: return "complete";
  }
  return "complete";
}

const char* ModeName(TrackMode mode) {
  switch (mode) {
    case TrackMode::Mode1: return "mode1";
    case TrackMode::Mode2Form1: return "mode2form1";
    case TrackMode::Audio: return "audio";
  }
  return "mode1";
}

json DriveJson(const Personality& p) {
  json d;
  d["kind"] = p.kind == Personality::Kind::Burner     ? "burner"
              : p.kind == Personality::Kind::CdReader ? "cd-reader"
                                                      : "dvd-reader";
  d["vendor"] = p.vendor;
  d["product"] = p.product;
  d["revision"] = p.revision;
  if (!p.profiles.empty()) d["profiles"] = p.profiles;
  d["blockDescriptor"] = p.blockDescriptor;
  d["maxTransferBytes"] = p.maxTransferBytes;
  d["maxTransferSectors"] = p.maxTransferSectors;
  d["readCd"] = {{"raw", p.readCdRaw}, {"rawPw", p.readCdRawPw}, {"q", p.readCdQ}, {"other", p.readCdOther}};
  d["sectorsPerSecond"] = p.sectorsPerSecond;
  if (p.maxReadSpeed != 0) d["maxReadSpeed"] = p.maxReadSpeed;
  if (!p.writeSpeeds.empty()) d["writeSpeeds"] = p.writeSpeeds;
  d["bufe"] = p.bufe;
  d["audioPlay"] = p.audioPlay;
  d["bufferKiB"] = p.bufferKiB;
  d["closePolls"] = p.closePolls;
  d["aspiAsync"] = p.aspiAsync;
  d["unitAttentionOnReset"] = p.unitAttentionOnReset;
  d["logCommands"] = p.logCommands;
  d["c2"] = p.c2;
  d["readOffset"] = p.readOffset;
  return d;
}

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw std::runtime_error(path + ": " + why);
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DataPathOf(const std::string& jsonPath) {
  const size_t slash = jsonPath.rfind('/');
  const size_t dot = jsonPath.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? jsonPath.substr(0, dot) : jsonPath) + ".raw";
}

}  // namespace

void SaveMediumTo(const Personality& personality, const Medium& medium, const Layout& layout,
                  const std::string& jsonPath) {
  const std::string dataPath = DataPathOf(jsonPath);
  std::ofstream data(dataPath, std::ios::binary | std::ios::trunc);
  if (!data) Fail(dataPath, std::strerror(errno));

  json m;
  m["type"] = TypeName(medium.type);
  m["door"] = medium.doorOpen ? "open" : "closed";
  m["state"] = StateName(IsOverwritable(medium.type) ? DiscState::Complete : medium.state);
  if (IsWritable(medium.type)) m["capacity"] = layout.capacity;
  if (!layout.mcn.empty()) m["mcn"] = layout.mcn;
  if (!layout.cdText.Empty()) {
    auto texts = [](const auto& e) {
      json o = json::object();
      if (!e.title.empty()) o["title"] = e.title;
      if (!e.performer.empty()) o["performer"] = e.performer;
      if (!e.songwriter.empty()) o["songwriter"] = e.songwriter;
      return o;
    };
    json text = texts(layout.cdText);
    if (!layout.cdText.tracks.empty()) {
      text["tracks"] = json::array();
      for (const CdText::Entry& e : layout.cdText.tracks) text["tracks"].push_back(texts(e));
    }
    m["cdText"] = text;
  }
  json faults = json::array();
  json sessions = json::array();
  uint64_t offset = 0;
  std::vector<uint8_t> buffer;
  for (const LaidSession& s : layout.sessions) {
    json tracks = json::array();
    for (int n = s.firstTrack; n <= s.lastTrack; ++n) {
      const LaidTrack& t = *layout.TrackNumbered(n);
      const size_t unit = layout.cd ? 2352 : 2048;
      // A medium written in place keeps its formatted size; only what may differ from zeros
      // needs storing, the rest reads as zeros past the end of the file.
      uint32_t stored = static_cast<uint32_t>(t.end() - (layout.cd ? t.first : t.start));
      if (IsOverwritable(medium.type) &&
          (t.content.kind == Content::Kind::Zeros || t.content.kind == Content::Kind::Recorded)) {
        stored = 0;
        if (t.recorded && !t.recorded->Empty()) {
          stored = static_cast<uint32_t>(std::min<int64_t>(t.recorded->LastLba() + 1, t.end()));
        }
      }
      json track;
      track["mode"] = ModeName(t.mode);
      track["control"] = t.control;
      track["adr"] = t.adr;
      if (!IsOverwritable(medium.type)) {
        track["start"] = t.start;
        track["length"] = t.length;
      }
      // A CD track keeps its sectors from its first one: the pause before index 1 becomes the
      // track's own pregap content.
      const int64_t from = layout.cd ? t.first : t.start;
      if (t.start != from) track["pregap"] = t.start - from;
      if (!t.indexes.empty()) {
        json indexes = json::array();
        for (int64_t at : t.indexes) indexes.push_back(at - t.start);
        track["indexes"] = indexes;
      }
      if (!t.isrc.empty()) track["isrc"] = t.isrc;
      track["subheader"] = t.subheader;
      track["content"] = {{layout.cd ? "bin" : "iso", FileName(dataPath)}, {"offset", offset}};
      buffer.assign(unit, 0);
      int64_t badFirst = -1;
      auto closeBad = [&](int64_t end) {
        if (badFirst < 0) return;
        faults.push_back({{"kind", "unreadable"}, {"first", badFirst}, {"last", end - 1}});
        badFirst = -1;
      };
      const int64_t base = layout.cd ? t.first : t.start;
      for (int64_t l = base; l < base + stored; ++l) {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        if (!Readable(t, l, layout.cd)) {
          if (badFirst < 0) badFirst = l;
        } else {
          closeBad(l);
          if (layout.cd) {
            ReadRaw(t, l, std::span<uint8_t, 2352>(buffer.data(), 2352));
          } else {
            ReadUser(t, l, std::span<uint8_t, 2048>(buffer.data(), 2048));
          }
        }
        data.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(unit));
      }
      closeBad(base + stored);
      offset += static_cast<uint64_t>(stored) * unit;
      tracks.push_back(track);
    }
    sessions.push_back({{"tracks", tracks}});
  }
  if (!sessions.empty()) m["sessions"] = sessions;
  data.close();
  if (!data) Fail(dataPath, std::strerror(errno));

  json d;
  d["comment"] = "a medium saved by the simulated drive; its sectors are in " + FileName(dataPath);
  d["drive"] = DriveJson(personality);
  d["medium"] = m;
  if (!faults.empty()) d["faults"] = faults;
  std::ofstream out(jsonPath, std::ios::trunc);
  if (!out) Fail(jsonPath, std::strerror(errno));
  out << d.dump(2) << "\n";
  out.close();
  if (!out) Fail(jsonPath, std::strerror(errno));
}

}  // namespace kvxsim
