// The platform layer on the Windows API, run under Windows or Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvxdisc/kvxdisc.h"
#include "platform/Devices.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/Sync.h"
#include "platform/Volumes.h"
#include "support/TempDir.h"

using namespace platform;
using Scratch = testsupport::TempDir;

namespace {

// A drive letter the system does not know, found through the drive bit mask so that the drive
// type has something independent to agree with.
char UnusedLetter() {
  for (char letter = 'Y'; letter > 'D'; --letter) {
    if (DriveFolder(letter).empty()) return letter;
  }
  return 0;
}

void DrainQueue() {
  Message m;
  while (PeekWindowMessage(&m, true)) {
  }
}

}  // namespace

TEST(Win32Files, ShareModesAreTheSystems) {
  Scratch dir;
  const std::string path = dir / "x.log";
  File first;
  ASSERT_TRUE(first.Open(path, Access::Write, Share::None, Disposition::CreateAlways));
  ASSERT_TRUE(first.Write("keep", 4));

  File second;
  EXPECT_FALSE(second.Open(path, Access::Write, Share::None, Disposition::CreateAlways));
  EXPECT_EQ(second.LastError(), FileError::SharingViolation);
  EXPECT_FALSE(second.Open(path, Access::Read, Share::ReadWrite, Disposition::OpenExisting));
  EXPECT_EQ(second.LastError(), FileError::SharingViolation);
  EXPECT_FALSE(RemoveFile(path)) << "an open file cannot be deleted";
  first.Close();
  EXPECT_EQ(testsupport::ReadAll(dir.path() / "x.log"), "keep") << "a refused open truncates nothing";

  File r1, r2, w;
  ASSERT_TRUE(r1.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  ASSERT_TRUE(r2.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
  EXPECT_FALSE(w.Open(path, Access::Write, Share::ReadWrite, Disposition::OpenAlways));
  r1.Close();
  r2.Close();
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(FileExists(path));
}

TEST(Win32Files, KindOfPathTellsFilesFromDevices) {
  Scratch dir;
  const std::string file = dir / "f.bin";
  std::ofstream(dir.path() / "f.bin") << "x";
  std::filesystem::create_directory(dir.path() / "d");
  EXPECT_EQ(KindOfPath(file), PathKind::RegularFile);
  EXPECT_EQ(KindOfPath(dir / "d"), PathKind::Directory);
  EXPECT_EQ(KindOfPath(dir / "missing"), PathKind::Missing);
  EXPECT_NE(KindOfPath("NUL"), PathKind::RegularFile);
  EXPECT_NE(KindOfPath("\\\\.\\NUL"), PathKind::RegularFile);
}

TEST(Win32Files, DispositionsSeekAndErrors) {
  Scratch dir;
  File f;
  EXPECT_FALSE(f.Open(dir / "missing.bin", Access::Read, Share::Read, Disposition::OpenExisting));
  EXPECT_EQ(f.LastError(), FileError::NotFound);
  EXPECT_FALSE(f.Open(dir / "no\\such\\folder.bin", Access::Write, Share::None, Disposition::CreateAlways));
  EXPECT_EQ(f.LastError(), FileError::PathNotFound);

  const std::string path = dir / "s.bin";
  ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::None, Disposition::CreateAlways));
  ASSERT_TRUE(f.Write("0123456789", 10));
  u64 pos = 0;
  ASSERT_TRUE(f.Seek(-4, SeekFrom::Current, &pos));
  EXPECT_EQ(pos, 6u);
  ASSERT_TRUE(f.Write("XY", 2));
  ASSERT_TRUE(f.Tell(&pos));
  EXPECT_EQ(pos, 8u);
  ASSERT_TRUE(f.Seek(0, SeekFrom::End, &pos));
  EXPECT_EQ(pos, 10u);
  EXPECT_FALSE(f.Seek(-11, SeekFrom::End)) << "no position before the start";
  f.Close();

  // OpenAlways keeps what is there; CreateAlways starts over.
  ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::None, Disposition::OpenAlways));
  u64 size = 0;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 10u);
  char buf[16] = {};
  u32 got = 0;
  ASSERT_TRUE(f.Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "012345XY89");
  ASSERT_TRUE(f.Read(buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u) << "the end reads as zero bytes, not as an error";
  ASSERT_TRUE(f.Open(path, Access::Write, Share::None, Disposition::CreateAlways));
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 0u);
  f.Close();

  EXPECT_TRUE(MakeDirectory(dir / "sub"));
  EXPECT_FALSE(MakeDirectory(dir / "sub")) << "an existing folder is not created again";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sub"));

  // The system's own texts, without the line break its message table ends them with.
  for (FileError e : {FileError::NotFound, FileError::SharingViolation, FileError::DiskFull}) {
    const std::string text = FileErrorText(e);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
  }
  EXPECT_NE(FileErrorText(FileError::NotFound), FileErrorText(FileError::SharingViolation));
}

TEST(Win32Files, TextReaderReturnsLinesWithoutBreaks) {
  Scratch dir;
  std::ofstream(dir.path() / "t.cue", std::ios::binary) << "FILE \"A.BIN\" BINARY\r\n  TRACK 01\n\r\nlast";
  TextReader r;
  // Windows folds case itself.
  ASSERT_TRUE(r.Open(dir / "T.CUE"));
  std::vector<std::string> lines;
  std::string line;
  while (r.ReadLine(&line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"FILE \"A.BIN\" BINARY", "  TRACK 01", "", "last"}));
}

TEST(Win32Paths, WindowsPathsAreTheHostsOwn) {
  EXPECT_EQ(HostPath("C:\\burn.log"), "C:\\burn.log");
  EXPECT_EQ(PathFromHost("D:\\Rips\\Game.cue"), "D:\\Rips\\Game.cue");
  EXPECT_EQ(PathFromHost(nullptr), "");
  EXPECT_EQ(DriveFolder('c'), "C:\\");
  EXPECT_EQ(DriveFolder('1'), "");
}

TEST(Win32Volumes, SystemVolumeAndMissingLetter) {
  VolumeInfo info;
  // Only the root of the path is asked for: the rest need not exist.
  ASSERT_TRUE(GetVolumeInfo("C:\\not\\yet\\there.iso", &info));
  EXPECT_NE(info.flags & kFilePersistentAcls, 0u) << "the system volume holds large files";

  const char letter = UnusedLetter();
  ASSERT_NE(letter, 0);
  info.flags = 123;
  info.label = "old";
  EXPECT_FALSE(GetVolumeInfo(std::string(1, letter) + ":\\x.iso", &info));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.label, "");
  EXPECT_FALSE(GetVolumeInfo("C:", &info)) << "shorter than a root";
}

TEST(Win32Devices, LetterWithoutDeviceFailsCleanly) {
  EXPECT_EQ(QueryDriveType('C'), DriveType::Fixed);
  const char letter = UnusedLetter();
  ASSERT_NE(letter, 0);
  EXPECT_EQ(QueryDriveType(letter), DriveType::NoRootDir);

  u8 port = 255, target = 255;
  EXPECT_FALSE(GetScsiAddress(letter, &port, &target));
  EXPECT_EQ(port, 255);
  EXPECT_EQ(target, 255);

  const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  u8 data[36] = {};
  PassThroughCommand command;
  command.cdb = inquiry;
  command.cdbLength = sizeof inquiry;
  command.direction = DataDirection::In;
  command.data = data;
  command.dataLength = sizeof data;
  command.senseLength = 14;
  command.scsiStatus = 0x77;
  EXPECT_EQ(PassThrough(letter, &command), PassThroughResult::NotOpened);
  EXPECT_EQ(command.scsiStatus, 0x77) << "nothing was sent, so nothing was written";
  EXPECT_EQ(PassThrough('!', &command), PassThroughResult::NotOpened);
}

TEST(Win32Modules, LoaderFindsTheAspiModuleBesideTheProgram) {
  EXPECT_EQ(ModuleCandidates("wnaspi32.dll"), std::vector<std::string>{"wnaspi32.dll"});
  ModuleHandle aspi = LoadModule("wnaspi32.dll");
  ASSERT_NE(aspi, nullptr);
  EXPECT_NE(FindSymbol(aspi, "GetASPI32SupportInfo"), nullptr);
  EXPECT_NE(FindSymbol(aspi, "SendASPI32Command"), nullptr);
  EXPECT_EQ(FindSymbol(aspi, "NoSuchEntryPoint"), nullptr);
  FreeModule(aspi);
  EXPECT_EQ(LoadModule("no-such-module.dll"), nullptr);
  EXPECT_EQ(FindSymbol(nullptr, "SendASPI32Command"), nullptr);
}

TEST(Win32Messages, NullWindowPostsToThePostingThreadsQueue) {
  DrainQueue();
  std::vector<intptr_t> workerGot;
  bool peekLeft = false;
  std::thread worker([&] {
    // A fresh thread that never touched a window: its first post must still find a queue.
    ASSERT_TRUE(PostWindowMessage(nullptr, WM_DISC_NOTIFY, NOTIFY_READ_TOTAL, 1234));
    ASSERT_TRUE(PostWindowMessage(nullptr, WM_DISC_NOTIFY, NOTIFY_READ_RESULT, 1));
    Message m;
    peekLeft = PeekWindowMessage(&m, false) && m.lParam == 1234;
    while (PeekWindowMessage(&m, true)) {
      if (m.message == WM_DISC_NOTIFY) workerGot.push_back(m.lParam);
    }
  });
  worker.join();
  EXPECT_TRUE(peekLeft) << "a peek without removal leaves the oldest message first";
  EXPECT_EQ(workerGot, (std::vector<intptr_t>{1234, 1}));
  Message m;
  EXPECT_FALSE(PeekWindowMessage(&m, true)) << "the main thread's queue stays empty";
}

TEST(Win32Messages, MessageWindowQueuesOnItsOwnThread) {
  DrainQueue();
  WindowHandle window = CreateMessageWindow();
  ASSERT_NE(window, nullptr);
  // Posted from a worker, as a reader on another thread posts: it queues on the window's thread.
  std::thread([&] { EXPECT_TRUE(PostWindowMessage(window, WM_DISC_NOTIFY, NOTIFY_READ_TOTAL, 42)); }).join();
  Message m;
  ASSERT_TRUE(PeekWindowMessage(&m, true));
  EXPECT_EQ(m.window, window);
  EXPECT_EQ(m.message, static_cast<u32>(WM_DISC_NOTIFY));
  EXPECT_EQ(m.wParam, static_cast<uintptr_t>(NOTIFY_READ_TOTAL));
  EXPECT_EQ(m.lParam, 42);
  DispatchWindowMessage(m);  // reaches the window, which does nothing with it
  EXPECT_FALSE(PeekWindowMessage(&m, true));
  DestroyMessageWindow(window);
  EXPECT_FALSE(PostWindowMessage(window, WM_DISC_NOTIFY, NOTIFY_READ_TOTAL, 1))
      << "a destroyed window takes no posts";
}

TEST(Win32Messages, QuitMessageCarriesItsCode) {
  std::thread([] {
    PostQuit(3);
    Message m;
    ASSERT_TRUE(PeekWindowMessage(&m, true));
    EXPECT_EQ(m.message, kQuitMessage);
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_EQ(m.window, nullptr);
    // Translating and dispatching a thread message reaches no window and changes nothing.
    TranslateWindowMessage(m);
    DispatchWindowMessage(m);
    EXPECT_FALSE(PeekWindowMessage(&m, true));
  }).join();
}

TEST(Win32Sync, EventHandleIsASystemEvent) {
  Event e;
  EXPECT_FALSE(e.Wait(10));
  ASSERT_NE(e.Handle(), nullptr);
  // An ASPI module signals with the system call on the handle it was given, nothing else.
  ModuleHandle kernel = LoadModule("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  using SetEventFn = int (*)(void*);
  auto setEvent = reinterpret_cast<SetEventFn>(FindSymbol(kernel, "SetEvent"));
  ASSERT_NE(setEvent, nullptr);
  void* handle = e.Handle();
  std::thread([&] { EXPECT_NE(setEvent(handle), 0); }).join();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0)) << "manual reset: stays set";
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
  Event set(true);
  EXPECT_TRUE(set.Wait(0));
  FreeModule(kernel);
}

TEST(Win32Sync, TimedJoinClocksAndUtc) {
  Event release;
  Thread t([&] { release.Wait(-1); });
  const u32 before = GetTickCount();
  EXPECT_FALSE(t.Join(50));
  EXPECT_GE(GetTickCount() - before, 40u);
  release.Set();
  EXPECT_TRUE(t.Join(5000));
  EXPECT_TRUE(t.Join(0)) << "an ended thread stays joinable";

  std::atomic<bool> ran{false};
  { Thread quick([&] { ran = true; }); }
  EXPECT_TRUE(ran) << "dropping a Thread waits for it";

  const UtcTime now = GetUtcTime();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LE(now.hour, 23);
  EXPECT_LE(now.milliseconds, 999);
}
