// JSON disc descriptions. Every object's keys are checked against the keys it may hold, and
// every value against its range, so a typo is reported instead of silently ignored.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Internal.h"

namespace kvxsim {
namespace {

using nlohmann::json;

[[noreturn]] void Bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

void Keys(const json& j, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!j.is_object()) Bad(where, "expected an object");
  std::set<std::string> ok(allowed.begin(), allowed.end());
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!ok.count(it.key())) Bad(where, "unknown key \"" + it.key() + "\"");
  }
}

std::string Sub(const std::string& where, const std::string& key) {
  return where.empty() ? key : where + "." + key;
}

int64_t Integer(const json& j, const std::string& where, int64_t low, int64_t high) {
  int64_t v = 0;
  if (j.is_number_integer() || j.is_number_unsigned()) {
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      Bad(where, "value out of range");
    v = j.get<int64_t>();
  } else if (j.is_string()) {
    // Operation codes and sense bytes read best in hex: "0x2A".
    const std::string s = j.get<std::string>();
    size_t used = 0;
    try {
      v = std::stoll(s, &used, 0);
    } catch (const std::exception&) {
      Bad(where, "bad number \"" + s + "\"");
    }
    if (used != s.size()) Bad(where, "bad number \"" + s + "\"");
  } else {
    Bad(where, "expected an integer");
  }
  if (v < low || v > high) Bad(where, "value " + std::to_string(v) + " out of range");
  return v;
}

bool Boolean(const json& j, const std::string& where) {
  if (!j.is_boolean()) Bad(where, "expected true or false");
  return j.get<bool>();
}

std::string Text(const json& j, const std::string& where) {
  if (!j.is_string()) Bad(where, "expected a string");
  return j.get<std::string>();
}

template <typename T>
T Choice(const json& j, const std::string& where, std::initializer_list<std::pair<const char*, T>> choices) {
  const std::string s = Text(j, where);
  for (const auto& [name, value] : choices) {
    if (s == name) return value;
  }
  Bad(where, "unknown value \"" + s + "\"");
}

const json& Array(const json& j, const std::string& where) {
  if (!j.is_array()) Bad(where, "expected an array");
  return j;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A relative data file is looked for beside the description, then in each folder of
// KVXSIM_DISC_PATH (colon-separated): sample descriptions in a source tree can then name a disc
// image that a build made elsewhere. Not found anywhere, it stays beside the description, where
// the error about it will point.
std::string Resolve(const std::string& path, const std::string& baseDir) {
  if (path.empty() || path[0] == '/' || baseDir.empty()) return path;
  const std::string beside = baseDir + "/" + path;
  if (FileExists(beside)) return beside;
  if (const char* search = std::getenv("KVXSIM_DISC_PATH")) {
    std::string list = search;
    size_t at = 0;
    while (at <= list.size()) {
      size_t colon = list.find(':', at);
      if (colon == std::string::npos) colon = list.size();
      const std::string folder = list.substr(at, colon - at);
      if (!folder.empty() && FileExists(folder + "/" + path)) return folder + "/" + path;
      at = colon + 1;
    }
  }
  return beside;
}

Sense ParseSense(const json& j, const std::string& where) {
  Array(j, where);
  if (j.size() != 3) Bad(where, "expected [key, asc, ascq]");
  return {static_cast<uint8_t>(Integer(j[0], where + "[0]", 0, 15)),
          static_cast<uint8_t>(Integer(j[1], where + "[1]", 0, 255)),
          static_cast<uint8_t>(Integer(j[2], where + "[2]", 0, 255))};
}

Personality ParseDrive(const json& j, const std::string& where) {
  Keys(j, where,
       {"kind",
        "vendor",
        "product",
        "revision",
        "profiles",
        "blockDescriptor",
        "maxTransferBytes",
        "maxTransferSectors",
        "readCd",
        "sectorsPerSecond",
        "maxReadSpeed",
        "writeSpeeds",
        "bufe",
        "audioPlay",
        "bufferKiB",
        "closePolls",
        "aspiAsync",
        "unitAttentionOnReset",
        "logCommands",
        "c2",
        "readOffset",
        "modeCommands6"});
  Personality p;
  if (j.contains("kind")) {
    p = Choice<Personality>(j["kind"], Sub(where, "kind"),
                            {{"burner", Personality::Burner()},
                             {"cd-reader", Personality::CdReader()},
                             {"dvd-reader", Personality::DvdReader()}});
  }
  auto text = [&](const char* key, std::string& out, size_t width) {
    if (!j.contains(key)) return;
    out = Text(j[key], Sub(where, key));
    if (out.size() > width) Bad(Sub(where, key), "longer than " + std::to_string(width) + " characters");
  };
  text("vendor", p.vendor, 8);
  text("product", p.product, 16);
  text("revision", p.revision, 4);
  if (j.contains("profiles")) {
    const std::string w = Sub(where, "profiles");
    for (size_t i = 0; i < Array(j["profiles"], w).size(); ++i)
      p.profiles.push_back(static_cast<uint16_t>(Integer(j["profiles"][i], w + "[" + std::to_string(i) + "]", 1, 0xFFFF)));
  }
  if (j.contains("blockDescriptor")) p.blockDescriptor = Boolean(j["blockDescriptor"], Sub(where, "blockDescriptor"));
  if (j.contains("modeCommands6"))
    p.modeCommands6 = Boolean(j["modeCommands6"], Sub(where, "modeCommands6"));
  if (j.contains("maxTransferBytes"))
    p.maxTransferBytes = static_cast<uint32_t>(Integer(j["maxTransferBytes"], Sub(where, "maxTransferBytes"), 0, UINT32_MAX));
  if (j.contains("maxTransferSectors"))
    p.maxTransferSectors = static_cast<uint32_t>(Integer(j["maxTransferSectors"], Sub(where, "maxTransferSectors"), 0, UINT32_MAX));
  if (j.contains("readCd")) {
    const std::string w = Sub(where, "readCd");
    const json& r = j["readCd"];
    Keys(r, w, {"raw", "rawPw", "q", "other"});
    if (r.contains("raw")) p.readCdRaw = Boolean(r["raw"], Sub(w, "raw"));
    if (r.contains("rawPw")) p.readCdRawPw = Boolean(r["rawPw"], Sub(w, "rawPw"));
    if (r.contains("q")) p.readCdQ = Boolean(r["q"], Sub(w, "q"));
    if (r.contains("other")) p.readCdOther = Boolean(r["other"], Sub(w, "other"));
  }
  if (j.contains("sectorsPerSecond"))
    p.sectorsPerSecond = static_cast<uint32_t>(Integer(j["sectorsPerSecond"], Sub(where, "sectorsPerSecond"), 0, UINT32_MAX));
  if (j.contains("maxReadSpeed"))
    p.maxReadSpeed = static_cast<uint16_t>(Integer(j["maxReadSpeed"], Sub(where, "maxReadSpeed"), 0, 0xFFFE));
  if (j.contains("writeSpeeds")) {
    const std::string w = Sub(where, "writeSpeeds");
    p.writeSpeeds.clear();
    for (size_t i = 0; i < Array(j["writeSpeeds"], w).size(); ++i)
      p.writeSpeeds.push_back(static_cast<uint16_t>(Integer(j["writeSpeeds"][i], w + "[" + std::to_string(i) + "]", 1, 0xFFFE)));
  }
  if (j.contains("bufe")) p.bufe = Boolean(j["bufe"], Sub(where, "bufe"));
  if (j.contains("audioPlay")) p.audioPlay = Boolean(j["audioPlay"], Sub(where, "audioPlay"));
  if (j.contains("bufferKiB")) p.bufferKiB = static_cast<uint16_t>(Integer(j["bufferKiB"], Sub(where, "bufferKiB"), 0, 0xFFFF));
  if (j.contains("logCommands"))
    p.logCommands = static_cast<uint32_t>(Integer(j["logCommands"], Sub(where, "logCommands"), 1, 100000000));
  if (j.contains("closePolls"))
    p.closePolls = static_cast<uint32_t>(Integer(j["closePolls"], Sub(where, "closePolls"), 0, 100000));
  if (j.contains("aspiAsync")) p.aspiAsync = Boolean(j["aspiAsync"], Sub(where, "aspiAsync"));
  if (j.contains("unitAttentionOnReset"))
    p.unitAttentionOnReset = Boolean(j["unitAttentionOnReset"], Sub(where, "unitAttentionOnReset"));
  if (j.contains("c2")) p.c2 = Boolean(j["c2"], Sub(where, "c2"));
  if (j.contains("readOffset"))
    p.readOffset =
        static_cast<int32_t>(Integer(j["readOffset"], Sub(where, "readOffset"), -3000, 3000));
  return p;
}

Content ParseContent(const json& j, const std::string& where, const std::string& baseDir) {
  if (j.is_string()) {
    if (j.get<std::string>() == "zeros") return Content::MakeZeros();
    Bad(where, "unknown value \"" + j.get<std::string>() + "\"");
  }
  Keys(j, where, {"pattern", "iso", "bin", "offset"});
  const int kinds = j.contains("pattern") + j.contains("iso") + j.contains("bin");
  if (kinds != 1) Bad(where, "expected one of \"pattern\", \"iso\", \"bin\"");
  uint64_t offset = 0;
  if (j.contains("offset")) {
    if (j.contains("pattern")) Bad(where, "\"offset\" goes with a file");
    offset = static_cast<uint64_t>(Integer(j["offset"], Sub(where, "offset"), 0, INT64_MAX));
  }
  if (j.contains("pattern"))
    return Content::MakePattern(static_cast<uint32_t>(Integer(j["pattern"], Sub(where, "pattern"), 0, UINT32_MAX)));
  if (j.contains("iso")) return Content::MakeIso(Resolve(Text(j["iso"], Sub(where, "iso")), baseDir), offset);
  return Content::MakeBin(Resolve(Text(j["bin"], Sub(where, "bin")), baseDir), offset);
}

Track ParseTrack(const json& j, const std::string& where, const std::string& baseDir) {
  Keys(j, where,
       {"mode", "control", "adr", "length", "start", "content", "subheader", "pregap", "indexes",
        "isrc"});
  Track t;
  if (j.contains("mode")) {
    t.mode = Choice<TrackMode>(j["mode"], Sub(where, "mode"),
                               {{"mode1", TrackMode::Mode1}, {"mode2form1", TrackMode::Mode2Form1},
                                {"audio", TrackMode::Audio}});
  }
  if (j.contains("control")) t.control = static_cast<int>(Integer(j["control"], Sub(where, "control"), 0, 15));
  if (j.contains("adr")) t.adr = static_cast<uint8_t>(Integer(j["adr"], Sub(where, "adr"), 0, 15));
  if (j.contains("length")) t.length = static_cast<uint32_t>(Integer(j["length"], Sub(where, "length"), 1, 4000000));
  if (j.contains("start")) t.start = Integer(j["start"], Sub(where, "start"), 0, 4000000);
  if (j.contains("pregap"))
    t.pregap = static_cast<uint32_t>(Integer(j["pregap"], Sub(where, "pregap"), 0, 4000000));
  if (j.contains("indexes")) {
    const std::string w = Sub(where, "indexes");
    for (size_t i = 0; i < Array(j["indexes"], w).size(); ++i)
      t.indexes.push_back(static_cast<uint32_t>(
          Integer(j["indexes"][i], w + "[" + std::to_string(i) + "]", 1, 4000000)));
  }
  if (j.contains("isrc")) t.isrc = Text(j["isrc"], Sub(where, "isrc"));
  t.content = j.contains("content") ? ParseContent(j["content"], Sub(where, "content"), baseDir)
                                    : Content::MakePattern(0);
  if (j.contains("subheader")) {
    const std::string w = Sub(where, "subheader");
    if (Array(j["subheader"], w).size() != 8) Bad(w, "expected 8 bytes");
    for (size_t i = 0; i < 8; ++i)
      t.subheader[i] = static_cast<uint8_t>(Integer(j["subheader"][i], w + "[" + std::to_string(i) + "]", 0, 255));
  }
  return t;
}

std::vector<Track> ParseTracks(const json& j, const std::string& where, const std::string& baseDir) {
  std::vector<Track> tracks;
  for (size_t i = 0; i < Array(j, where).size(); ++i)
    tracks.push_back(ParseTrack(j[i], where + "[" + std::to_string(i) + "]", baseDir));
  return tracks;
}

Medium ParseMedium(const json& j, const std::string& where, const std::string& baseDir) {
  Keys(j, where, {"type", "door", "state", "capacity", "sessions", "tracks", "mcn", "cdText"});
  Medium m;
  if (j.contains("type")) {
    m.type = Choice<MediumType>(j["type"], Sub(where, "type"),
                                {{"none", MediumType::None},
                                 {"cd-rom", MediumType::CdRom},
                                 {"cd-r", MediumType::CdR},
                                 {"cd-rw", MediumType::CdRw},
                                 {"dvd-rom", MediumType::DvdRom},
                                 {"dvd-r", MediumType::DvdR},
                                 {"dvd-rw-ro", MediumType::DvdRwRestricted},
                                 {"dvd-rw-seq", MediumType::DvdRwSequential},
                                 {"dvd+r", MediumType::DvdPlusR},
                                 {"dvd+rw", MediumType::DvdPlusRw},
                                 {"dvd+r-dl", MediumType::DvdPlusRDl},
                                 {"dvd-ram", MediumType::DvdRam}});
  }
  if (j.contains("door"))
    m.doorOpen = Choice<bool>(j["door"], Sub(where, "door"), {{"closed", false}, {"open", true}});
  if (j.contains("state")) {
    m.state = Choice<DiscState>(j["state"], Sub(where, "state"),
                                {{"blank", DiscState::Blank},
                                 {"appendable", DiscState::Appendable},
                                 {"complete", DiscState::Complete}});
  } else if (IsWritable(m.type) && !j.contains("sessions") && !j.contains("tracks")) {
    m.state = DiscState::Blank;
  }
  if (j.contains("mcn")) m.mcn = Text(j["mcn"], Sub(where, "mcn"));
  if (j.contains("cdText")) {
    const std::string w = Sub(where, "cdText");
    const json& t = j["cdText"];
    Keys(t, w, {"title", "performer", "songwriter", "tracks"});
    auto texts = [&](const json& o, const std::string& at, auto& entry) {
      if (o.contains("title")) entry.title = Text(o["title"], Sub(at, "title"));
      if (o.contains("performer")) entry.performer = Text(o["performer"], Sub(at, "performer"));
      if (o.contains("songwriter")) entry.songwriter = Text(o["songwriter"], Sub(at, "songwriter"));
    };
    texts(t, w, m.cdText);
    if (t.contains("tracks")) {
      const std::string wt = Sub(w, "tracks");
      for (size_t i = 0; i < Array(t["tracks"], wt).size(); ++i) {
        const std::string at = wt + "[" + std::to_string(i) + "]";
        Keys(t["tracks"][i], at, {"title", "performer", "songwriter"});
        texts(t["tracks"][i], at, m.cdText.tracks.emplace_back());
      }
    }
  }
  if (j.contains("capacity")) m.capacity = static_cast<uint32_t>(Integer(j["capacity"], Sub(where, "capacity"), 1, 8000000));
  if (j.contains("sessions") && j.contains("tracks")) Bad(where, "\"sessions\" and \"tracks\" together");
  if (j.contains("tracks")) m.sessions.push_back({ParseTracks(j["tracks"], Sub(where, "tracks"), baseDir)});
  if (j.contains("sessions")) {
    const std::string w = Sub(where, "sessions");
    for (size_t i = 0; i < Array(j["sessions"], w).size(); ++i) {
      const std::string ws = w + "[" + std::to_string(i) + "]";
      Keys(j["sessions"][i], ws, {"tracks"});
      if (!j["sessions"][i].contains("tracks")) Bad(ws, "missing \"tracks\"");
      m.sessions.push_back({ParseTracks(j["sessions"][i]["tracks"], Sub(ws, "tracks"), baseDir)});
    }
  }
  if (m.type == MediumType::None && !m.sessions.empty()) Bad(where, "tracks without a medium type");
  return m;
}

int ParseOpcode(const json& j, const std::string& where) {
  if (j.is_string() && j.get<std::string>() == "anyRead") return kAnyRead;
  return static_cast<int>(Integer(j, where, 0, 255));
}

Fault ParseFault(const json& j, const std::string& where) {
  if (!j.is_object() || !j.contains("kind")) Bad(where, "missing \"kind\"");
  Fault f;
  f.kind = Choice<Fault::Kind>(j["kind"], Sub(where, "kind"),
                               {{"unreadable", Fault::Kind::Unreadable},
                                {"timeout", Fault::Kind::Timeout},
                                {"refuse", Fault::Kind::Refuse},
                                {"slow", Fault::Kind::Slow},
                                {"script", Fault::Kind::Script},
                                {"noAdapters", Fault::Kind::NoAdapters},
                                {"writeError", Fault::Kind::WriteError},
                                {"c2", Fault::Kind::C2}});
  switch (f.kind) {
    case Fault::Kind::Unreadable:
      Keys(j, where, {"kind", "opcode", "first", "last", "times", "sense"});
      f.sense = {0x03, 0x11, 0x00};
      break;
    case Fault::Kind::Timeout:
      Keys(j, where, {"kind", "opcode", "first", "last", "times", "hostStatus"});
      break;
    case Fault::Kind::Refuse:
      Keys(j, where, {"kind", "opcode", "times", "sense"});
      f.sense = {0x05, 0x20, 0x00};
      if (!j.contains("opcode")) Bad(where, "missing \"opcode\"");
      break;
    case Fault::Kind::Slow:
      Keys(j, where, {"kind", "opcode", "first", "last", "delayMs"});
      break;
    case Fault::Kind::Script:
      Keys(j, where, {"kind", "opcode", "answers"});
      if (!j.contains("opcode") || !j.contains("answers")) Bad(where, "needs \"opcode\" and \"answers\"");
      break;
    case Fault::Kind::NoAdapters:
      Keys(j, where, {"kind"});
      break;
    case Fault::Kind::WriteError:
      Keys(j, where, {"kind", "first", "last", "times", "sense"});
      f.opcode = 0x2A;
      f.sense = {0x03, 0x0C, 0x00};
      break;
    case Fault::Kind::C2:
      Keys(j, where, {"kind", "first", "last", "times"});
      f.opcode = 0xBE;
      break;
  }
  if (j.contains("opcode")) {
    f.opcode = ParseOpcode(j["opcode"], Sub(where, "opcode"));
    if ((f.kind == Fault::Kind::Refuse || f.kind == Fault::Kind::Script) && f.opcode == kAnyRead)
      Bad(Sub(where, "opcode"), "needs one operation code");
  }
  if (j.contains("first")) f.first = Integer(j["first"], Sub(where, "first"), -450000, 8000000);
  if (j.contains("last")) f.last = Integer(j["last"], Sub(where, "last"), -450000, 8000000);
  if (f.first > f.last) Bad(where, "\"first\" above \"last\"");
  if (j.contains("times")) f.times = static_cast<uint32_t>(Integer(j["times"], Sub(where, "times"), 0, UINT32_MAX));
  if (j.contains("sense")) f.sense = ParseSense(j["sense"], Sub(where, "sense"));
  if (j.contains("hostStatus")) f.hostStatus = static_cast<uint8_t>(Integer(j["hostStatus"], Sub(where, "hostStatus"), 1, 255));
  if (j.contains("delayMs")) f.delayMs = static_cast<uint32_t>(Integer(j["delayMs"], Sub(where, "delayMs"), 0, 600000));
  if (j.contains("answers")) {
    const std::string w = Sub(where, "answers");
    for (size_t i = 0; i < Array(j["answers"], w).size(); ++i)
      f.answers.push_back(ParseSense(j["answers"][i], w + "[" + std::to_string(i) + "]"));
  }
  return f;
}

}  // namespace

Description ParseDescription(const std::string& text, const std::string& baseDir) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::parse_error& error) {
    throw std::invalid_argument(std::string("not JSON: ") + error.what());
  }
  Keys(j, "description", {"comment", "drive", "medium", "faults", "attach", "save"});
  Description d;
  if (j.contains("comment")) Text(j["comment"], "comment");
  if (j.contains("drive")) d.personality = ParseDrive(j["drive"], "drive");
  if (j.contains("medium")) d.medium = ParseMedium(j["medium"], "medium", baseDir);
  if (j.contains("faults")) {
    for (size_t i = 0; i < Array(j["faults"], "faults").size(); ++i)
      d.faults.push_back(ParseFault(j["faults"][i], "faults[" + std::to_string(i) + "]"));
  }
  if (j.contains("attach")) {
    const json& a = j["attach"];
    Keys(a, "attach", {"aspi", "device"});
    if (a.contains("aspi")) {
      if (!a["aspi"].is_array() || a["aspi"].size() != 2) Bad("attach.aspi", "expected [hostAdapter, target]");
      d.aspi = std::make_pair(static_cast<uint8_t>(Integer(a["aspi"][0], "attach.aspi[0]", 0, 255)),
                              static_cast<uint8_t>(Integer(a["aspi"][1], "attach.aspi[1]", 0, 255)));
    }
    if (a.contains("device")) d.device = Text(a["device"], "attach.device");
  }
  if (j.contains("save")) {
    d.saveTo = Text(j["save"], "save");
    if (d.saveTo.empty()) Bad("save", "empty path");
    if (d.saveTo.front() != '/' && !baseDir.empty()) d.saveTo = baseDir + "/" + d.saveTo;
  }
  LayOut(d.medium);  // refuse a medium that cannot be laid out now, not at first use
  return d;
}

Description LoadDescriptionFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot open \"" + path + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  const std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  try {
    return ParseDescription(text.str(), baseDir);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(path + ": " + error.what());
  }
}

std::shared_ptr<Drive> MakeDrive(const Description& description) {
  auto drive = std::make_shared<Drive>(description.personality, description.medium);
  for (const Fault& f : description.faults) drive->AddFault(f);
  if (!description.saveTo.empty()) drive->SaveOnFinish(description.saveTo);
  return drive;
}

namespace {
std::shared_ptr<Drive> AttachDescribed(const Description& d) {
  auto drive = MakeDrive(d);
  if (d.aspi) AttachAspi(d.aspi->first, d.aspi->second, drive);
  if (d.device) AttachDevice(*d.device, drive);
  return drive;
}
}  // namespace

std::shared_ptr<Drive> LoadDriveFile(const std::string& path) {
  return AttachDescribed(LoadDescriptionFile(path));
}

std::shared_ptr<Drive> LoadDriveJson(const std::string& json, const std::string& baseDir) {
  return AttachDescribed(ParseDescription(json, baseDir));
}

}  // namespace kvxsim
