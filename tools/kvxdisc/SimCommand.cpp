// kvxdisc sim: the simulated drives the other commands can use with --sim. `sim list` names the
// sample discs; `sim show [DISC.json]` lays a description out as the drive reports it (the
// built-in disc when none is named).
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

#ifndef KVXDISC_SAMPLE_DIR
#define KVXDISC_SAMPLE_DIR ""
#endif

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
  }
  return "fault";
}

// The TOC as the drive reports it (READ TOC format 0): track number and start LBA per entry, the
// lead-out as track 0xAA.
std::vector<std::pair<int, uint32_t>> ReadToc(kvxsim::Drive& drive) {
  std::array<uint8_t, 4 + 8 * 101> data{};
  const uint8_t cdb[10] = {0x43, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(data.size() >> 8),
                           static_cast<uint8_t>(data.size() & 0xFF), 0};
  const kvxsim::Result r = drive.Execute(cdb, sizeof cdb, kvxsim::Direction::In, data.data(),
                                         static_cast<uint32_t>(data.size()));
  std::vector<std::pair<int, uint32_t>> out;
  if (!r.Good()) return out;
  const size_t length = std::min<size_t>((data[0] << 8 | data[1]) + 2u, data.size());
  for (size_t at = 4; at + 8 <= length; at += 8) {
    const uint32_t lba = static_cast<uint32_t>(data[at + 4]) << 24 | data[at + 5] << 16 | data[at + 6] << 8 | data[at + 7];
    out.emplace_back(data[at + 2], lba);
  }
  return out;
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
  const std::vector<std::pair<int, uint32_t>> toc = ReadToc(*drive);
  size_t entry = 0;
  int session = 0;
  for (const kvxsim::Session& s : m.sessions) {
    ++session;
    for (const kvxsim::Track& t : s.tracks) {
      std::string where = "-";
      uint32_t length = t.length;
      if (entry < toc.size() && toc[entry].first != 0xAA) {
        where = "LBA " + std::to_string(toc[entry].second);
        if (entry + 1 < toc.size() && length == 0) length = toc[entry + 1].second - toc[entry].second;
        ++entry;
      }
      std::printf("  session %d track: %-13s %-12s %8u sectors  %s\n", session, ModeText(t.mode), where.c_str(),
                  length, ContentText(t.content).c_str());
    }
  }
  for (const kvxsim::Fault& f : d.faults) std::printf("fault: %s\n", FaultText(f).c_str());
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
  const fs::path dir = KVXDISC_SAMPLE_DIR;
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
    std::fprintf(stderr, "%s: %s\n", json.empty() ? "the built-in disc" : json.c_str(), e.what());
    return 1;
  }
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
}
