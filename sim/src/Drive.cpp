// The drive: the operation codes it takes with their names and needs, the checks every command
// passes before its handler, the log, and the commands of the unit itself.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "DriveImpl.h"

namespace kvxsim {

namespace {

Span SpanOf(const uint8_t* cdb, uint8_t length) {
  Span s;
  switch (cdb[0]) {
    case op::kRead10:
    case op::kWrite10:
      if (length < 10) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load16(cdb + 7)};
      break;
    case op::kRead12:
      if (length < 12) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load32(cdb + 6)};
      break;
    case op::kReadCd:
      if (length < 12) return s;
      s = {true, static_cast<int32_t>(be::Load32(cdb + 2)), be::Load24(cdb + 6)};
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

std::array<uint8_t, 18> FixedSense(Sense s, std::optional<int64_t> information) {
  std::array<uint8_t, 18> b{};
  b[0] = 0x70;
  b[2] = s.key & 0x0F;
  if (information) {
    b[0] |= 0x80;  // VALID: bytes 3..6 hold the failing LBA
    be::Store32(b.data() + 3, static_cast<uint32_t>(*information));
  }
  b[7] = 10;
  b[12] = s.asc;
  b[13] = s.ascq;
  return b;
}

Result Check(Sense s, std::optional<int64_t> information) {
  Result r;
  r.scsiStatus = 2;
  r.sense = FixedSense(s, information);
  return r;
}

// CD time as the four bytes 00 MM SS FF of READ DISC INFORMATION and READ TOC in MSF form.
void StoreMsf(uint8_t* p, int64_t lba) {
  const Msf m = LbaToMsf(lba);
  p[0] = 0;
  p[1] = m.minutes;
  p[2] = m.seconds;
  p[3] = m.frames;
}

Result DataPhaseError(const Cmd& c) {
  Result r = Check(sense::kDataPhaseError);
  if (c.face == Face::Aspi) r.hostStatus = 0x12;
  return r;
}

bool CanReceive(const Cmd& c, uint32_t bytes) {
  if (bytes == 0) return true;
  if (c.direction != Direction::Out && c.direction != Direction::Any) return false;
  return c.data != nullptr && c.dataLength >= bytes;
}

Result Drive::Impl::Dispatch(Ctx& c) {
  if (c.cdb == nullptr || c.cdbLength == 0) return Check(sense::kInvalidFieldInCdb);
  // An ATAPI drive always receives a 12-byte packet (16 here): bytes the host did not send
  // are zero, so a group-5 command sent in 10 bytes works as it does on real drives.
  uint8_t padded[16] = {};
  std::memcpy(padded, c.cdb, std::min<size_t>(c.cdbLength, sizeof padded));
  c.cdb = padded;
  const uint8_t opcode = c.cdb[0];

  // Rules that replace the answer of an operation code come before everything else.
  for (Fault& f : faults) {
    if (f.kind == Fault::Kind::Refuse && f.opcode == opcode && Active(f)) {
      ++f.hits;
      if (opcode == op::kSendCueSheet) ++state.cueSheetsRefused;
      return Check(f.sense);
    }
    if (f.kind == Fault::Kind::Script && f.opcode == opcode && f.hits < f.answers.size()) {
      const Sense s = f.answers[f.hits++];
      return s == sense::kNoSense ? Result{} : Check(s);
    }
  }

  const Command* command = Find(opcode);
  if (command == nullptr) return Check(sense::kInvalidOpcode);

  if (state.unitAttention && !(command->flags & kIgnoresUnitAttention)) {
    const Sense s = *state.unitAttention;
    state.unitAttention.reset();
    return Check(s);
  }
  if (command->flags & kNeedsMedium) {
    if (medium.doorOpen) return Check(sense::kNoMediumTrayOpen);
    if (medium.type == MediumType::None) return Check(sense::kNoMediumTrayClosed);
    if (CurrentProfile() == 0) return Check(sense::kIncompatibleMedium);
    // A close sent with the immediate bit is still running.
    if (recorder.Busy(state)) return Check(sense::kLongWriteInProgress);
  }
  if (command->flags & kNeedsWritable) {
    if (!IsBurner()) return Check(sense::kInvalidOpcode);
    if (!CanWrite()) return Check(sense::kCannotWriteIncompatibleFormat);
  }

  const Span span = SpanOf(c.cdb, sizeof padded);
  for (Fault& f : faults) {
    if (f.kind != Fault::Kind::Timeout || !OpcodeMatches(f, opcode) || !Active(f) ||
        !Overlaps(f, span))
      continue;
    ++f.hits;
    // Only an ASPI layer has a host adapter status; a pass-through caller gets the drive's
    // own word for it.
    if (c.face == Face::PassThrough) return Check(sense::kTimeoutOnLogicalUnit);
    Result r;
    r.hostStatus = f.hostStatus;
    return r;
  }
  Result r = (this->*command->handler)(c);
  if (recorder.TakeFinished()) SaveFinished();
  return r;
}

void Drive::Impl::Record(LoggedCommand entry) {
  ++counts[entry.opcode()];
  logDataBytes += entry.dataOut.size();
  log.push_back(std::move(entry));
  const size_t limit = std::max<uint32_t>(personality.logCommands, 1);
  while (log.size() > limit) {
    logDataBytes -= log.front().dataOut.size();
    log.pop_front();
    if (logStripped != 0) --logStripped;
  }
  while (logDataBytes > kLogDataBytes && logStripped + 1 < log.size()) {
    LoggedCommand& old = log[logStripped++];
    logDataBytes -= old.dataOut.size();
    old.dataOut.clear();
    old.dataOut.shrink_to_fit();
  }
}

void Drive::Impl::ClearLog() {
  log.clear();
  logDataBytes = 0;
  logStripped = 0;
  counts.fill(0);
}

Result Drive::Impl::RezeroUnit(Ctx&) {
  ++state.rezeros;
  return {};
}

Result Drive::Impl::RequestSense(Ctx& c) {
  Sense s = sense::kNoSense;
  if (state.unitAttention) {
    s = *state.unitAttention;
    state.unitAttention.reset();
  } else if (recorder.Busy(state)) {
    s = sense::kLongWriteInProgress;
  } else if (medium.doorOpen) {
    s = sense::kNoMediumTrayOpen;
  } else if (medium.type == MediumType::None) {
    s = sense::kNoMediumTrayClosed;
  }
  const auto b = FixedSense(s);
  return SendIn(c, std::vector<uint8_t>(b.begin(), b.end()), c.cdb[4]);
}

Result Drive::Impl::MechanismStatus(Ctx& c) {
  std::vector<uint8_t> d(8, 0);
  if (medium.doorOpen) d[1] |= 0x10;
  // bytes 2..4: current LBA (idle: 0); 5: no slot tables
  return SendIn(c, d, be::Load16(c.cdb + 8));
}

Result Drive::Impl::PreventAllow(Ctx& c) {
  const bool prevent = c.cdb[4] & 0x01;
  state.locked = prevent;
  if (prevent) {
    ++state.preventCount;
  } else {
    ++state.allowCount;
  }
  return {};
}

const Drive::Impl::Command Drive::Impl::kCommands[] = {
    {op::kTestUnitReady, "TEST UNIT READY", kNeedsMedium, &Impl::TestUnitReady},
    {op::kRezeroUnit, "REZERO UNIT", kNeedsMedium, &Impl::RezeroUnit},
    {op::kRequestSense, "REQUEST SENSE", kIgnoresUnitAttention, &Impl::RequestSense},
    {op::kFormatUnit, "FORMAT UNIT", kNeedsMedium | kNeedsWritable, &Impl::FormatUnit},
    {op::kInquiry, "INQUIRY", kIgnoresUnitAttention, &Impl::Inquiry},
    {op::kModeSelect6, "MODE SELECT(6)", 0, &Impl::ModeSelect6},
    {op::kModeSense6, "MODE SENSE(6)", 0, &Impl::ModeSense6},
    {op::kStartStopUnit, "START STOP UNIT", 0, &Impl::StartStopUnit},
    {op::kPreventAllow, "PREVENT ALLOW MEDIUM REMOVAL", 0, &Impl::PreventAllow},
    {op::kReadFormatCapacities, "READ FORMAT CAPACITIES", 0, &Impl::ReadFormatCapacities},
    {op::kReadCapacity, "READ CAPACITY", kNeedsMedium, &Impl::ReadCapacity},
    {op::kRead10, "READ(10)", kNeedsMedium, &Impl::Read10},
    {op::kWrite10, "WRITE(10)", kNeedsMedium | kNeedsWritable, &Impl::Write10},
    {op::kSyncCache, "SYNCHRONIZE CACHE", kNeedsMedium, &Impl::SyncCache},
    {op::kReadBuffer, "READ BUFFER", 0, &Impl::ReadBuffer},
    {op::kReadSubChannel, "READ SUB-CHANNEL", kNeedsMedium, &Impl::ReadSubChannel},
    {op::kReadToc, "READ TOC/PMA/ATIP", kNeedsMedium, &Impl::ReadToc},
    {op::kGetConfiguration, "GET CONFIGURATION", kIgnoresUnitAttention, &Impl::GetConfiguration},
    {op::kGetEventStatus, "GET EVENT STATUS NOTIFICATION", kIgnoresUnitAttention,
     &Impl::GetEventStatus},
    {op::kReadDiscInfo, "READ DISC INFORMATION", kNeedsMedium, &Impl::ReadDiscInfo},
    {op::kReadTrackInfo, "READ TRACK INFORMATION", kNeedsMedium, &Impl::ReadTrackInfo},
    {op::kReserveTrack, "RESERVE TRACK", kNeedsMedium | kNeedsWritable, &Impl::ReserveTrack},
    {op::kSendOpcInformation, "SEND OPC INFORMATION", kNeedsMedium | kNeedsWritable,
     &Impl::SendOpc},
    {op::kCloseTrackSession, "CLOSE TRACK/SESSION", kNeedsMedium | kNeedsWritable,
     &Impl::CloseTrackSession},
    {op::kReadBufferCapacity, "READ BUFFER CAPACITY", 0, &Impl::ReadBufferCapacity},
    {op::kSendCueSheet, "SEND CUE SHEET", kNeedsMedium | kNeedsWritable, &Impl::SendCueSheet},
    {op::kModeSelect10, "MODE SELECT(10)", 0, &Impl::ModeSelect10},
    {op::kModeSense10, "MODE SENSE(10)", 0, &Impl::ModeSense10},
    {op::kBlank, "BLANK", kNeedsMedium | kNeedsWritable, &Impl::Blank},
    {op::kGetPerformance, "GET PERFORMANCE", 0, &Impl::GetPerformance},
    {op::kReadDvdStructure, "READ DVD STRUCTURE", kNeedsMedium, &Impl::ReadDvdStructure},
    {op::kRead12, "READ(12)", kNeedsMedium, &Impl::Read12},
    {op::kSetStreaming, "SET STREAMING", 0, &Impl::SetStreaming},
    {op::kSetCdSpeed, "SET CD SPEED", 0, &Impl::SetCdSpeed},
    {op::kMechanismStatus, "MECHANISM STATUS", 0, &Impl::MechanismStatus},
    {op::kReadCd, "READ CD", kNeedsMedium, &Impl::ReadCd},
    {op::kSendDvdStructure, "SEND DVD STRUCTURE", kNeedsMedium | kNeedsWritable,
     &Impl::SendDvdStructure},
};

const Drive::Impl::Command* Drive::Impl::Find(uint8_t opcode) {
  for (const Command& k : kCommands) {
    if (k.opcode == opcode) return &k;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

Drive::Drive(Personality personality, Medium medium) : impl_(std::make_unique<Impl>(std::move(personality))) {
  InsertMedium(std::move(medium), false);
}

Drive::~Drive() = default;

void Drive::InsertMedium(Medium medium, bool unitAttention) {
  Layout layout = LayOut(medium);  // throws before anything changes
  std::lock_guard lock(impl_->mutex);
  // The drive's own recorded medium put back keeps its frames; any other starts afresh.
  bool recorded = false;
  for (const Session& s : medium.sessions) {
    for (const Track& t : s.tracks) recorded = recorded || t.content.kind == Content::Kind::Recorded;
  }
  if (recorded) {
    impl_->recorder.Abort();
  } else {
    impl_->recorder.Forget();
    impl_->state.ruined = false;  // that was the old medium
  }
  impl_->state.recording = false;
  for (LaidTrack& t : layout.tracks) t.recorded = impl_->recorder.SharedFrames();
  impl_->medium = std::move(medium);
  impl_->layout = std::move(layout);
  impl_->position_ = 0;
  if (unitAttention && impl_->medium.type != MediumType::None && !impl_->medium.doorOpen) {
    impl_->state.unitAttention = sense::kMediumChanged;
    impl_->mediaEvent = true;
  }
}

bool Drive::OpenDoor() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.locked) return false;
  impl_->medium.doorOpen = true;
  return true;
}

void Drive::CloseDoor() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->medium.doorOpen) return;
  impl_->medium.doorOpen = false;
  if (impl_->medium.type != MediumType::None) {
    impl_->state.unitAttention = sense::kMediumChanged;
    impl_->mediaEvent = true;
  }
}

Medium Drive::CurrentMedium() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->medium;
}

void Drive::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void Drive::ClearFaults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
  impl_->c2Reads_.clear();
}

std::vector<Fault> Drive::Faults() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->faults;
}

Result Drive::Execute(const uint8_t* cdb, uint8_t cdbLength, Direction direction, void* data,
                      uint32_t dataLength, Face face) {
  std::lock_guard lock(impl_->mutex);
  LoggedCommand entry;
  if (cdb != nullptr) entry.cdb.assign(cdb, cdb + cdbLength);
  entry.dataLength = dataLength;
  entry.direction = direction;
  entry.face = face;
  if (direction == Direction::Out && data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    entry.dataOut.assign(bytes, bytes + dataLength);
  }
  Impl::Ctx ctx{cdb, cdbLength, direction, static_cast<uint8_t*>(data), dataLength, face};
  Result r = impl_->Dispatch(ctx);
  entry.result = r;
  impl_->Record(std::move(entry));
  return r;
}

void Drive::BusReset() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->state.resets;
  if (impl_->personality.unitAttentionOnReset) impl_->state.unitAttention = sense::kPowerOnReset;
}

std::vector<LoggedCommand> Drive::Log() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->log.begin(), impl_->log.end()};
}

size_t Drive::CountOf(uint8_t opcode) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts[opcode];
}

void Drive::ClearLog() {
  std::lock_guard lock(impl_->mutex);
  impl_->ClearLog();
}

DriveState Drive::State() const {
  std::lock_guard lock(impl_->mutex);
  DriveState s = impl_->state;
  s.writeParameters = impl_->page05;
  s.writePage = ParseWritePage(impl_->page05);
  Unit u = impl_->UnitOf();
  s.nextWritable = impl_->layout.open ? impl_->recorder.NextWritable(u) : 0;
  s.medium = impl_->medium.type;
  s.doorOpen = impl_->medium.doorOpen;
  return s;
}

void Drive::Reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->ClearLog();
  for (Fault& f : impl_->faults) f.hits = 0;
  impl_->c2Reads_.clear();
  impl_->state = DriveState{};
  impl_->page05 = DefaultPage05(impl_->personality);
  impl_->page01 = Impl::DefaultPage01();
  impl_->recorder.Abort();
  impl_->ResetSpeeds();
}

const Personality& Drive::personality() const { return impl_->personality; }

std::vector<std::pair<int64_t, std::vector<uint8_t>>> Drive::WrittenBlocks() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> out;
  const RecordedFrames& frames = impl_->recorder.Frames();
  frames.ForEach([&](int64_t lba, const RecordedFrames::Frame& f) {
    if (f.size == 0) return;
    std::vector<uint8_t> bytes(f.size);
    frames.Read(f, bytes);
    out.emplace_back(lba, std::move(bytes));
  });
  return out;
}

std::vector<uint8_t> Drive::WrittenFrame(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const RecordedFrames& frames = impl_->recorder.Frames();
  const auto f = frames.Find(lba);
  if (!f || f->size == 0) return {};
  std::vector<uint8_t> bytes(f->size);
  frames.Read(*f, bytes);
  return bytes;
}

void Drive::SaveMedium(const std::string& jsonPath) const {
  std::lock_guard lock(impl_->mutex);
  SaveMediumTo(impl_->personality, impl_->medium, impl_->layout, jsonPath);
}

void Drive::SaveOnFinish(std::string jsonPath) {
  std::lock_guard lock(impl_->mutex);
  impl_->recorder.saveTo = std::move(jsonPath);
}

void Drive::Impl::SaveFinished() {
  if (recorder.saveTo.empty()) return;
  try {
    SaveMediumTo(personality, medium, layout, recorder.saveTo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvxsim: %s\n", e.what());
  }
}

std::vector<uint8_t> Drive::UserData(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const LaidTrack* t = impl_->layout.TrackAt(lba);
  if (t == nullptr) return {};
  if (t->mode == TrackMode::Audio) {
    std::vector<uint8_t> raw(2352);
    ReadRaw(*t, lba, std::span<uint8_t, 2352>(raw.data(), 2352));
    return raw;
  }
  std::vector<uint8_t> user(2048);
  ReadUser(*t, lba, std::span<uint8_t, 2048>(user.data(), 2048));
  return user;
}

std::vector<uint8_t> Drive::RawSector(int64_t lba) const {
  std::lock_guard lock(impl_->mutex);
  const LaidTrack* t = impl_->layout.TrackAt(lba);
  if (t == nullptr || !impl_->layout.cd) return {};
  std::vector<uint8_t> raw(2352);
  ReadRaw(*t, lba, std::span<uint8_t, 2352>(raw.data(), 2352));
  return raw;
}

}  // namespace kvxsim
