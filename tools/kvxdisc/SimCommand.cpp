// kvxdisc sim: the simulated drives the other commands can use with --sim. `sim list` names the
// sample discs; `sim show [DISC.json]` lays a description out as the drive reports it (the
// built-in disc when none is named); `sim save DISC.json OUT.json` writes the disc a description
// holds as a saved disc (a description plus one file of its sectors).
#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <kvxsim/Sim.h>

#include "Cli.h"

namespace {

namespace fs = std::filesystem;

const char* KindText(kvxsim::Personality::Kind kind) {
  switch (kind) {
    case kvxsim::Personality::Kind::Burner: return "burner";
    case kvxsim::Personality::Kind::CdReader: return "CD reader";
    case kvxsim::Personality::Kind::DvdReader: return "DVD reader";
  }
  return "drive";
}

const char* ModeText(kvxsim::TrackMode mode) {
  switch (mode) {
    case kvxsim::TrackMode::Mode1: return "mode 1";
    case kvxsim::TrackMode::Mode2Form1: return "mode 2 form 1";
    case kvxsim::TrackMode::Audio: return "audio";
  }
  return "-";
}

std::string ContentText(const kvxsim::Content& c) {
  switch (c.kind) {
    case kvxsim::Content::Kind::Zeros: return "zeros";
    case kvxsim::Content::Kind::Pattern: return "pattern " + std::to_string(c.seed);
    case kvxsim::Content::Kind::IsoFile: return "ISO file " + c.path;
    case kvxsim::Content::Kind::BinFile: return "BIN file " + c.path;
    case kvxsim::Content::Kind::Recorded: return "recorded";
  }
  return "?";
}

std::string FaultText(const kvxsim::Fault& f) {
  using K = kvxsim::Fault::Kind;
  auto range = [&] {
    if (f.first == INT64_MIN && f.last == INT64_MAX) return std::string("every LBA");
    return "LBA " + std::to_string(f.first) + "-" + std::to_string(f.last);
  };
  auto times = [&] { return f.times == 0 ? std::string() : ", the first " + std::to_string(f.times) + " times"; };
  switch (f.kind) {
    case K::Unreadable: return "unreadable: " + range() + times();
    case K::Timeout: return "time-out: " + range() + times();
    case K::Refuse: return "refuses opcode " + std::to_string(f.opcode);
    case K::Slow: return "slow: " + range() + ", " + std::to_string(f.delayMs) + " ms a sector";
    case K::Script: return "scripted answers to opcode " + std::to_string(f.opcode);
    case K::NoAdapters: return "ASPI reports no adapters";
    case K::WriteError: return "write error: " + range() + times();
    case K::C2: return "misread audio with C2 errors: " + range() + (f.times == 0 ? std::string() : ", the first " + std::to_string(f.times) + " reads of each sector");
  }
  return "fault";
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A recorded track as READ TRACK INFORMATION reports it: start and length (the length stops
// where the track's own content does; what lies before the next track is its pregap).
struct TrackSpan {
  bool known = false;
  uint32_t start = 0, length = 0;
};
TrackSpan ReadTrackSpan(kvxsim::Drive& drive, int number) {
  std::array<uint8_t, 48> data{};
  const uint8_t cdb[10] = {0x52, 0x01, 0, 0, 0, static_cast<uint8_t>(number), 0, 0, sizeof data, 0};
  const kvxsim::Result r = drive.Execute(cdb, sizeof cdb, kvxsim::Direction::In, data.data(), sizeof data);
  if (!r.Good()) return {};
  return {true, Be32(&data[8]), Be32(&data[24])};
}

void Show(const kvxsim::Description& d, const std::string& name) {
  std::printf("%s\n", name.c_str());
  const kvxsim::Personality& p = d.personality;
  std::printf("drive: %s %s %s, a %s", p.vendor.c_str(), p.product.c_str(), p.revision.c_str(), KindText(p.kind));
  if (p.sectorsPerSecond != 0) std::printf(", reading %u sectors a second", p.sectorsPerSecond);
  std::printf("\n");
  if (d.aspi) std::printf("attached at: ASPI %u:%u\n", d.aspi->first, d.aspi->second);
  if (d.device) std::printf("attached as: sim:%s\n", d.device->c_str());

  const kvxsim::Medium& m = d.medium;
  if (m.doorOpen) {
    std::printf("medium: none, door open\n");
  } else if (m.type == kvxsim::MediumType::None) {
    std::printf("medium: none\n");
  } else {
    static const char* const kStates[] = {"blank", "appendable", "complete"};
    std::printf("medium: profile %04Xh, %s, %zu session(s)\n", kvxsim::ProfileOf(m.type),
                kStates[static_cast<int>(m.state)], m.sessions.size());
  }

  std::shared_ptr<kvxsim::Drive> drive = kvxsim::MakeDrive(d);
  int session = 0;
  int number = 0;
  for (size_t si = 0; si < m.sessions.size(); ++si) {
    ++session;
    const kvxsim::Session& s = m.sessions[si];
    for (size_t ti = 0; ti < s.tracks.size(); ++ti) {
      const kvxsim::Track& t = s.tracks[ti];
      const TrackSpan span = ReadTrackSpan(*drive, ++number);
      const std::string where = span.known ? "LBA " + std::to_string(span.start) : "-";
      std::string gap;
      const TrackSpan next = ReadTrackSpan(*drive, number + 1);
      if (span.known && next.known && next.start > span.start + span.length) {
        const uint32_t sectors = next.start - (span.start + span.length);
        gap = ti + 1 < s.tracks.size() ? ", then a pregap of " + std::to_string(sectors) + " sectors"
                                       : ", then " + std::to_string(sectors) + " sectors of lead-out, lead-in and pregap";
      }
      std::printf("  session %d track: %-13s %-12s %8u sectors  %s%s\n", session, ModeText(t.mode), where.c_str(),
                  span.known ? span.length : t.length, ContentText(t.content).c_str(), gap.c_str());
    }
  }
  for (const kvxsim::Fault& f : d.faults) std::printf("fault: %s\n", FaultText(f).c_str());
  if (!d.saveTo.empty()) std::printf("saves what it records to: %s\n", d.saveTo.c_str());
}

std::string Comment(const fs::path& file) {
  try {
    std::ifstream in(file);
    const nlohmann::json j = nlohmann::json::parse(in);
    if (j.contains("comment") && j["comment"].is_string()) return j["comment"].get<std::string>();
  } catch (const std::exception&) {
  }
  return {};
}

int RunList() {
  std::printf("built-in: %s\n  The disc read when no drive is named: an ISO 9660 file system on a CD-ROM.\n",
              cli::DemoDiscPath().c_str());
  const fs::path dir = cli::SampleDiscFolder();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) std::printf("%s\n  %s\n", f.string().c_str(), Comment(f).c_str());
  return 0;
}

int RunShow(const std::string& json) {
  try {
    if (json.empty()) {
      Show(cli::BuiltInDisc(), "the built-in disc");
    } else {
      Show(kvxsim::LoadDescriptionFile(json), json);
    }
  } catch (const std::exception& e) {
    // The simulator's message names the file already.
    cli::Error(json.empty() ? std::string("the built-in disc: ") + e.what() : std::string(e.what()));
    return cli::kExitFailed;
  }
  return 0;
}

int RunSave(const std::string& json, const std::string& out) {
  try {
    const kvxsim::Description d = kvxsim::LoadDescriptionFile(json);
    kvxsim::MakeDrive(d)->SaveMedium(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

void AddSimCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("sim", "The simulated drives: sample discs, and what a description holds");
  command->require_subcommand(1);
  CLI::App* list = command->add_subcommand("list", "Name the built-in disc and the sample discs");
  list->callback([] { cli::SetExitStatus(RunList()); });
  auto json = std::make_shared<std::string>();
  CLI::App* show = command->add_subcommand("show", "Lay a disc description out as the drive reports it");
  show->add_option("DISC", *json, "A JSON description (default: the built-in disc)");
  show->callback([json] { cli::SetExitStatus(RunShow(*json)); });
  auto from = std::make_shared<std::string>();
  auto to = std::make_shared<std::string>();
  CLI::App* save = command->add_subcommand("save", "Write a description's disc as a saved disc (JSON plus one file of sectors)");
  save->add_option("DISC", *from, "A JSON description")->required();
  save->add_option("OUT", *to, "The saved disc's JSON file (its sectors go beside it, as .raw)")->required();
  save->callback([from, to] { cli::SetExitStatus(RunSave(*from, *to)); });
}
