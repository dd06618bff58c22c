// Recording commands: each hands the drive's parts to the recorder (Recording.cpp, DvdRecording.cpp).
#include "DriveImpl.h"

namespace kvxsim {

Result Drive::Impl::SyncCache(Ctx& c) {
  Unit u = UnitOf();
  return recorder.SyncCache(u, c);
}

Result Drive::Impl::SendOpc(Ctx& c) {
  Unit u = UnitOf();
  return recorder.SendOpc(u, c);
}

Result Drive::Impl::SendCueSheet(Ctx& c) {
  Unit u = UnitOf();
  return recorder.SendCueSheet(u, c);
}

Result Drive::Impl::Write10(Ctx& c) {
  Unit u = UnitOf();
  return recorder.Write10(u, c);
}

Result Drive::Impl::ReserveTrack(Ctx& c) {
  Unit u = UnitOf();
  return recorder.ReserveTrack(u, c);
}

Result Drive::Impl::CloseTrackSession(Ctx& c) {
  Unit u = UnitOf();
  return recorder.CloseTrackSession(u, c);
}

Result Drive::Impl::SendDvdStructure(Ctx& c) {
  Unit u = UnitOf();
  return recorder.SendDvdStructure(u, c);
}

}  // namespace kvxsim
