/*
 * Checks the host layer that lets code written for Windows paths, files, messages and events run
 * on a POSIX system. The file tests point drive letter T at a fresh temporary folder, act through
 * paths such as T:\x.log, and then look at the same folder with std::filesystem or stat, so the
 * layer is not judged by its own answers alone. The drive table and the environment variables
 * behind it belong to the whole process, which is why tests set or clear the entries they depend
 * on. Message queues belong to a thread, so those tests either drain the main thread's queue first
 * or work on a thread of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvxdisc/kvxdisc.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "platform/Modules.h"
#include "platform/Paths.h"
#include "platform/Sync.h"
#include "platform/Volumes.h"
#include "support/TempDir.h"

using namespace platform;
using testsupport::MapDrive;
using testsupport::TempDir;

TEST(DriveTable, MapsLettersToHostFolders) {
  TempDir dir;
  MapDrive('T', dir.str());
  EXPECT_EQ(HostPath("T:\\a\\b.iso"), dir.str() + "/a/b.iso");
  // Z: stands for the host's root without any MapDrive call; PathFromHost relies on this when it
  // turns absolute host paths into Z: paths.
  EXPECT_EQ(HostPath("Z:\\tmp"), "/tmp");
  EXPECT_EQ(HostPath("Z:\\"), "/");
  // Without a drive letter there is nothing to map from, and the answer is an empty string, the
  // same as for an unmapped letter.
  EXPECT_EQ(HostPath("relative\\x"), "");
  ::unsetenv("KVXDISC_DRIVE_Q");
  EXPECT_EQ(HostPath("Q:\\x"), "") << "an unmapped letter has no host path";

  // C: is the per-user state folder, created on first use.
  TempDir state;
  ::unsetenv("KVXDISC_DRIVE_C");
  ::setenv("XDG_STATE_HOME", state.str().c_str(), 1);
  EXPECT_EQ(HostPath("C:\\burn.log"), state.str() + "/kvxdisc/c/burn.log");
  // Nothing in the test makes this folder, so it must have come from the HostPath call above.
  EXPECT_TRUE(std::filesystem::is_directory(state.path() / "kvxdisc/c"));
  ::unsetenv("XDG_STATE_HOME");
}

// The opposite direction to HostPath: an absolute host path goes below Z:, a path that already has
// a drive letter is left alone, and a relative one is completed with the current folder.
TEST(DriveTable, NativePathsAtTheExports) {
  EXPECT_EQ(PathFromHost("/home/a/x.iso"), "Z:\\home\\a\\x.iso");
  EXPECT_EQ(PathFromHost("D:\\Rips\\Game.cue"), "D:\\Rips\\Game.cue");
  std::string cwd = std::filesystem::current_path().string();
  std::string expected = "Z:" + cwd + "/sub/x.iso";
  for (char& c : expected)
    if (c == '/') c = '\\';
  EXPECT_EQ(PathFromHost("sub/x.iso"), expected);
  // A UTF-8 name passes unchanged, whatever its characters.
  EXPECT_EQ(PathFromHost("/tmp/caf\xC3\xA9"), "Z:\\tmp\\caf\xC3\xA9");
  // Swapping slashes byte by byte cannot damage such a name, because every byte of a multi-byte
  // UTF-8 character is 0x80 or above and so never equals a slash or backslash.
  EXPECT_EQ(PathFromHost("/tmp/\xE6\x97\xA5\xE6\x9C\xAC.iso"), "Z:\\tmp\\\xE6\x97\xA5\xE6\x9C\xAC.iso");
}

TEST(Files, ExistingComponentsMatchWithoutCase) {
  TempDir dir;
  MapDrive('T', dir.str());
  ASSERT_TRUE(MakeDirectory("T:\\Rips"));
  {
    // The inner block ends this handle's life before the file is opened again; it was opened with
    // Share::None, and a second open would be refused while it lived.
    File f;
    ASSERT_TRUE(f.Open("T:\\Rips\\Game.BIN", Access::Write, Share::None, Disposition::CreateAlways));
    ASSERT_TRUE(f.Write("abc", 3));
  }
  File g;
  ASSERT_TRUE(g.Open("t:\\rips\\game.bin", Access::Read, Share::Read, Disposition::OpenExisting));
  char buf[8] = {};
  u32 got = 0;
  // Asking for 8 bytes of a 3-byte file still succeeds; the count in got, not the return value,
  // tells how much of buf is filled.
  ASSERT_TRUE(g.Read(buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "abc");
  EXPECT_TRUE(FileExists("T:\\RIPS\\GAME.bin"));
  // A new file keeps the name it was given, in the folder that already exists.
  File h;
  ASSERT_TRUE(h.Open("T:\\rips\\New.Cue", Access::Write, Share::None, Disposition::CreateAlways));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Rips/New.Cue"));
  // A name in UTF-8 reaches the file system as it is; a byte that is no UTF-8 is a 1252
  // character, as a Windows host would mean it; both find their names without regard to case.
  struct Case {
    const char* core;
    const char* host;
    const char* otherCase;
  };
  // In the first case the lone byte E9 is é in 1252 and is stored on disk as C3 A9, while C9 is
  // its capital. The literals in the last case are split after \x9F because a hex escape would
  // otherwise take the following letter e as another digit.
  for (const Case& c : {Case{"T:\\caf\xE9.txt", "caf\xC3\xA9.txt", "T:\\CAF\xC9.TXT"},
                        Case{"T:\\\xE6\x97\xA5\xE6\x9C\xAC.iso", "\xE6\x97\xA5\xE6\x9C\xAC.iso", "T:\\\xE6\x97\xA5\xE6\x9C\xAC.ISO"},
                        Case{"T:\\Stra\xC3\x9F" "e \xC3\x89t\xC3\xA9.bin", "Stra\xC3\x9F" "e \xC3\x89t\xC3\xA9.bin",
                             "T:\\STRA\xC3\x9F" "E \xC3\xA9T\xC3\x89.BIN"}}) {
    SCOPED_TRACE(c.host);
    File u;
    ASSERT_TRUE(u.Open(c.core, Access::Write, Share::None, Disposition::CreateAlways));
    u.Close();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / c.host));
    EXPECT_TRUE(FileExists(c.otherCase));
    // The path comes back in the spelling found on disk, not the one asked for.
    EXPECT_EQ(HostPath(c.otherCase), (dir.path() / c.host).string());
  }
}

TEST(Files, LiteralPathsNeedNoLookupAndKeepUnicodeNames) {
  TempDir dir;
  MapDrive('T', dir.str());
  std::filesystem::create_directories(dir.path() / "Rips" / "Disc");
  // Existing components take their spelling on disk, once; what follows is taken as given.
  const std::string literal = LiteralPath("T:\\rips\\DISC\\new");
  // Rips and Disc exist and take their case from the disk; "new" does not exist and stays as
  // typed.
  EXPECT_EQ(literal, "\\\\?\\T:\\Rips\\Disc\\new");
  EXPECT_EQ(HostPath(literal + "\\A.txt"), dir.str() + "/Rips/Disc/new/A.txt");
  // A literal path is not looked up: another case is another name.
  EXPECT_EQ(HostPath("\\\\?\\T:\\rips\\x"), dir.str() + "/rips/x");
  EXPECT_EQ(LiteralPath("Q:\\unmapped"), "");

  // A name in Unicode reaches the file system as UTF-8; text that is not UTF-8 is still 1252.
  const std::string name = NameFromUnicode(U"\u540D\u524D.txt");
  // U+540D is 0101 010000 001101 in bits, which UTF-8 carries as E5 90 8D.
  EXPECT_EQ(name, "\xE5\x90\x8D\xE5\x89\x8D.txt");
  File f;
  // Cutting 4 characters removes "\new", a folder that was never made, so the file lands in Disc,
  // which exists.
  ASSERT_TRUE(f.Open(literal.substr(0, literal.size() - 4) + "\\" + name, Access::Write, Share::None,
                     Disposition::CreateAlways));
  ASSERT_TRUE(f.Write("x", 1));
  // The time is given as seconds since 1970 and nanoseconds. It is set after the write, since a
  // later write would move it again, and it must outlast Close.
  ASSERT_TRUE(f.SetWriteTime(1704110400, 500000000));
  f.Close();
  const std::filesystem::path made = dir.path() / "Rips" / "Disc" / "\xE5\x90\x8D\xE5\x89\x8D.txt";
  ASSERT_TRUE(std::filesystem::exists(made));
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1704110400);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  std::vector<std::string> names;
  ASSERT_TRUE(ListFolder("T:\\Rips\\Disc", &names));
  EXPECT_EQ(names, std::vector<std::string>{"\xE5\x90\x8D\xE5\x89\x8D.txt"});
  EXPECT_FALSE(ListFolder("T:\\Rips\\none", &names));
}

// Room set aside and not filled comes back at Close, leaving the size and the time of the last
// write as the writes and SetWriteTime made them.
TEST(Files, RoomSetAsideAndNotFilledIsGivenBackAtClose) {
  TempDir dir;
  MapDrive('T', dir.str());
  const std::filesystem::path host = dir.path() / "room.bin";
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the room
  // really taken on disk, as opposed to the file's length.
  const auto allocated = [&] {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 ? static_cast<u64>(st.st_blocks) * 512 : 0;
  };
  File f;
  ASSERT_TRUE(f.Open("T:\\room.bin", Access::Write, Share::None, Disposition::CreateAlways));
  // Not every file system can set room aside, so a refusal skips the test instead of failing it.
  if (!f.Reserve(0, 32u << 20))
    GTEST_SKIP() << "the volume of " << dir.str() << " sets no room aside";
  EXPECT_GE(allocated(), u64{32} << 20);
  // Starts at 1 so that a Size call that wrote nothing would be noticed; the 32 MiB set aside must
  // not count as length.
  u64 size = 1;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 0u);
  const std::vector<u8> bytes(10000, 0x5A);
  ASSERT_TRUE(f.Write(bytes.data(), static_cast<u32>(bytes.size())));
  ASSERT_TRUE(f.SetWriteTime(1704110400, 250000000));
  f.Close();
  EXPECT_EQ(std::filesystem::file_size(host), bytes.size());
  // The 10000 bytes need only three blocks of 4 KiB; the limit of 64 KiB leaves slack for larger
  // blocks yet is far below the 32 MiB set aside.
  EXPECT_LE(allocated(), u64{64} << 10);
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1704110400);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
}

TEST(Paths, FoldedNamesMeetWhateverTheirCaseOrText) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"README.TXT", "readme.txt", true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été, éTÉ
      {"caf\xC9", "CAF\xC3\xA9", true},                  // 1252 É and UTF-8 é
      {"\xD0\x96", "\xD0\xB6", true},                    // Cyrillic Zhe
      {"\xC5\xBD", "\xC5\xBE", true},                    // Ž ž
      {"\xE5\x90\x8D", "\xE5\x89\x8D", false},
      {"a", "b", false},
  };
  // The rows marked false matter as much as the others: a fold that made all names equal would
  // pass without them.
  for (const Case& c : cases) EXPECT_EQ(FoldName(c.a) == FoldName(c.b), c.same) << c.a << " " << c.b;
}

TEST(Files, ShareModesAreEnforcedInProcess) {
  TempDir dir;
  MapDrive('T', dir.str());
  File first;
  ASSERT_TRUE(first.Open("T:\\x.log", Access::Write, Share::None, Disposition::CreateAlways));
  ASSERT_TRUE(first.Write("keep", 4));

  File second;
  // CreateAlways would empty the file, so the sharing check has to come before the truncation; the
  // "keep" read back below proves that order.
  EXPECT_FALSE(second.Open("T:\\x.log", Access::Write, Share::None, Disposition::CreateAlways));
  EXPECT_EQ(second.LastError(), FileError::SharingViolation);
  // The newcomer's willingness to share does not help: the first handle's Share::None decides.
  EXPECT_FALSE(second.Open("T:\\x.log", Access::Read, Share::ReadWrite, Disposition::OpenExisting));
  EXPECT_FALSE(RemoveFile("T:\\x.log")) << "an open file cannot be deleted";
  first.Close();
  EXPECT_EQ(testsupport::ReadAll(dir.path() / "x.log"), "keep") << "a refused open truncates nothing";

  // Readers sharing reads may open side by side; a writer then may not.
  File r1, r2, w;
  ASSERT_TRUE(r1.Open("T:\\x.log", Access::Read, Share::Read, Disposition::OpenExisting));
  ASSERT_TRUE(r2.Open("T:\\x.log", Access::Read, Share::Read, Disposition::OpenExisting));
  // The writer offers to share everything, but the two open readers allow only further reading.
  EXPECT_FALSE(w.Open("T:\\x.log", Access::Write, Share::ReadWrite, Disposition::OpenAlways));
  r1.Close();
  r2.Close();
  // The refused opens of second and w must leave no claim on the file, or it could not be deleted
  // here while both objects still exist.
  EXPECT_TRUE(RemoveFile("T:\\x.log"));
  EXPECT_FALSE(FileExists("T:\\x.log"));
}

TEST(Files, SeekSizeAndDiskFull) {
  TempDir dir;
  MapDrive('T', dir.str());
  File f;
  ASSERT_TRUE(f.Open("T:\\s.bin", Access::ReadWrite, Share::None, Disposition::CreateAlways));
  ASSERT_TRUE(f.Write("0123456789", 10));
  u64 pos = 0;
  // Ten bytes written leave the position at 10, and four back is 6, so "XY" replaces the
  // characters 6 and 7.
  ASSERT_TRUE(f.Seek(-4, SeekFrom::Current, &pos));
  EXPECT_EQ(pos, 6u);
  ASSERT_TRUE(f.Write("XY", 2));
  ASSERT_TRUE(f.Seek(0, SeekFrom::End, &pos));
  EXPECT_EQ(pos, 10u);
  u64 size = 0;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 10u);
  // Eleven back from an end at 10 would be position -1, before the start of the file, and is
  // refused.
  EXPECT_FALSE(f.Seek(-11, SeekFrom::End));
  f.Close();
  EXPECT_EQ(testsupport::ReadAll(dir.path() / "s.bin"), "012345XY89");

  // /dev/full is a device that answers writes with "no space left", which gives a full disk
  // without filling one; where it does not exist this part is left out.
  if (std::filesystem::exists("/dev/full")) {
    File full;
    ASSERT_TRUE(full.Open("Z:\\dev\\full", Access::Write, Share::ReadWrite, Disposition::OpenExisting));
    EXPECT_FALSE(full.Write("x", 1));
    EXPECT_EQ(full.LastError(), FileError::DiskFull);
  }
}

TEST(Files, KindOfPathTellsFilesFromWhatOnlyLooksLikeThem) {
  TempDir dir;
  MapDrive('T', dir.str());
  std::ofstream(dir.path() / "f.bin") << "x";
  std::filesystem::create_directory(dir.path() / "d");
  // A pipe with no writer: a plain blocking open for reading would hang on it, so its kind has to
  // be found without one.
  ASSERT_EQ(::mkfifo((dir.path() / "p").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path() / "f.bin", dir.path() / "link.bin");
  EXPECT_EQ(KindOfPath("T:\\f.bin"), PathKind::RegularFile);
  EXPECT_EQ(KindOfPath("T:\\F.BIN"), PathKind::RegularFile);     // found without regard to case
  EXPECT_EQ(KindOfPath("T:\\link.bin"), PathKind::RegularFile);  // links are followed
  EXPECT_EQ(KindOfPath("T:\\d"), PathKind::Directory);
  EXPECT_EQ(KindOfPath("T:\\p"), PathKind::Other);
  EXPECT_EQ(KindOfPath("Z:\\dev\\null"), PathKind::Other);
  EXPECT_EQ(KindOfPath("T:\\missing"), PathKind::Missing);
}

TEST(Files, TextReaderReturnsLinesWithoutBreaks) {
  TempDir dir;
  MapDrive('T', dir.str());
  std::ofstream(dir.path() / "t.cue", std::ios::binary) << "FILE \"A.BIN\" BINARY\r\n  TRACK 01\n\r\nlast";
  TextReader r;
  ASSERT_TRUE(r.Open("T:\\T.CUE"));
  std::vector<std::string> lines;
  std::string line;
  while (r.ReadLine(&line)) lines.push_back(line);
  // Both CR LF and a lone LF end a line, leading blanks are kept, an empty line is returned as an
  // empty string, and the last line counts even without a break.
  EXPECT_EQ(lines, (std::vector<std::string>{"FILE \"A.BIN\" BINARY", "  TRACK 01", "", "last"}));
}

TEST(Volumes, FlagsByFileSystem) {
  TempDir dir;
  MapDrive('T', dir.str());
  VolumeInfo info;
  // The deepest existing folder answers for a path that does not exist yet.
  ASSERT_TRUE(GetVolumeInfo("T:\\not\\yet\\there.iso", &info));
  EXPECT_EQ(info.flags, kFilePersistentAcls) << "the temp folder's file system holds large files";
  ::unsetenv("KVXDISC_DRIVE_Q");
  // A value no call would leave behind, to show that a failed call clears the flags instead of
  // keeping old ones.
  info.flags = 123;
  EXPECT_FALSE(GetVolumeInfo("Q:\\x.iso", &info));
  EXPECT_EQ(info.flags, 0u);
}

TEST(Modules, NamesMapToSharedObjectsInSearchOrder) {
  std::vector<std::string> c = ModuleCandidates("wnaspi32.dll");
  ASSERT_GE(c.size(), 6u);
  std::string exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(c[0], exeDir + "/wnaspi32.dll");
  EXPECT_EQ(c[1], exeDir + "/wnaspi32.so");
  EXPECT_EQ(c[2], exeDir + "/libwnaspi32.so");
  // Then the installed module folder, found from the program's own folder.
  EXPECT_EQ(std::filesystem::path(c[4]).lexically_normal(),
            (std::filesystem::path(exeDir) / KVX_MODULES_FROM_BIN / "wnaspi32.so").lexically_normal());
  // The final candidates carry no folder at all, after those in the program's folder and the
  // module folder.
  EXPECT_EQ(c[c.size() - 3], "wnaspi32.dll");
  EXPECT_EQ(c.back(), "libwnaspi32.so");
  // A name that already has a folder is not searched for elsewhere; only the .so ending is tried
  // beside it.
  EXPECT_EQ(ModuleCandidates("/opt/x/my.dll"), (std::vector<std::string>{"/opt/x/my.dll", "/opt/x/my.so"}));
  EXPECT_EQ(LoadModule("no-such-module.dll"), nullptr);

  // A real module through the same search: the C library by its loader name.
  ModuleHandle libc = LoadModule("libc.so.6");
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(FindSymbol(libc, "strlen"), nullptr);
  EXPECT_EQ(FindSymbol(libc, "no_such_symbol_here"), nullptr);
  FreeModule(libc);
}

namespace {
// Empties the calling thread's queue only. Tests run one after another on the main thread, so
// messages left by an earlier one would otherwise be taken for this one's.
void DrainQueue() {
  Message m;
  while (PeekWindowMessage(&m, true)) {
  }
}
}  // namespace

TEST(Messages, NullWindowPostsToThePostingThreadsQueue) {
  DrainQueue();
  // Stays at -1 if the worker stops early, as a failed ASSERT leaves only the lambda; 0 means the
  // post succeeded but nothing was found in the queue.
  std::atomic<int> workerGot{-1};
  std::thread worker([&] {
    ASSERT_TRUE(PostWindowMessage(nullptr, WM_DISC_NOTIFY, NOTIFY_READ_TOTAL, 1234));
    Message m;
    workerGot = PeekWindowMessage(&m, true) ? static_cast<int>(m.lParam) : 0;
  });
  worker.join();
  EXPECT_EQ(workerGot, 1234);
  Message m;
  EXPECT_FALSE(PeekWindowMessage(&m, true)) << "the main thread's queue stays empty";
}

TEST(Messages, QueueIsBoundedAndPeekCanLeaveTheMessage) {
  // A new thread starts with an empty queue, so exactly kQueueLimit posts fit, and the main
  // thread's queue is not left full for later tests.
  std::thread worker([] {
    for (size_t i = 0; i < kQueueLimit; ++i) ASSERT_TRUE(PostWindowMessage(nullptr, 1, i, 0));
    EXPECT_FALSE(PostWindowMessage(nullptr, 1, 99999, 0)) << "a full queue loses the post";
    Message m;
    // With false the message stays in place, so the next peek sees number 0 again; only after a
    // removing peek does number 1 come up.
    ASSERT_TRUE(PeekWindowMessage(&m, false));
    EXPECT_EQ(m.wParam, 0u);
    ASSERT_TRUE(PeekWindowMessage(&m, true));
    EXPECT_EQ(m.wParam, 0u);
    ASSERT_TRUE(PeekWindowMessage(&m, true));
    EXPECT_EQ(m.wParam, 1u);
  });
  worker.join();
}

TEST(Messages, WindowsDispatchOnTheirOwnThread) {
  DrainQueue();
  struct Seen {
    std::vector<std::pair<uintptr_t, intptr_t>> calls;
  } seen;
  // The handler is passed as a plain function pointer and can capture nothing, so seen reaches it
  // through the user argument.
  KvxWindow w = KvxCreateWindow(
      [](KvxWindow, uint32_t msg, uintptr_t wp, intptr_t lp, void* user) {
        if (msg == WM_DISC_NOTIFY) static_cast<Seen*>(user)->calls.emplace_back(wp, lp);
      },
      &seen);
  // Posted from another thread, queued on the window's thread.
  std::thread([&] { EXPECT_EQ(KvxPostMessage(w, WM_DISC_NOTIFY, NOTIFY_READ_RESULT, 1), 1); }).join();
  // The join above guarantees that the notification is queued before this quit message, and the
  // checks below depend on that order. The exit code 3 travels in wParam.
  KvxPostQuitMessage(3);
  KvxMessage m;
  ASSERT_EQ(KvxPeekMessage(&m, 1), 1);
  EXPECT_EQ(m.window, w);
  KvxDispatchMessage(&m);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0], (std::pair<uintptr_t, intptr_t>{NOTIFY_READ_RESULT, 1}));
  ASSERT_EQ(KvxPeekMessage(&m, 1), 1);
  EXPECT_EQ(m.message, static_cast<uint32_t>(KVX_WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
  KvxDestroyWindow(w);
  EXPECT_EQ(KvxPostMessage(w, 1, 0, 0), 0) << "a destroyed window takes no posts";
}

TEST(MessageBox, HostHandlerReceivesTheText) {
  std::vector<std::string> texts;
  KvxSetMessageBoxHandler([](const char* t, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(t); },
                          &texts);
  MessageBoxOk("Cann't create cue file!!! ");
  // The handler holds a pointer to the local texts, so it must be taken out before the test
  // returns.
  KvxSetMessageBoxHandler(nullptr, nullptr);
  EXPECT_EQ(texts, (std::vector<std::string>{"Cann't create cue file!!! "}));
}

TEST(Sync, ManualResetEventAndItsModuleHandle) {
  Event e;
  EXPECT_FALSE(e.Wait(10));
  // An ASPI module signals through the handle only.
  auto* handle = static_cast<KvxEvent*>(e.Handle());
  std::thread([handle] { handle->set(handle); }).join();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0)) << "manual reset: stays set";
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST(Sync, TimedJoinClocksAndUtc) {
  Event release;
  // The thread cannot end before release is set, so the first Join has to time out. release is
  // declared first and therefore outlives the thread object that uses it.
  Thread t([&] { release.Wait(-1); });
  u32 before = GetTickCount();
  EXPECT_FALSE(t.Join(50));
  // Allows 10 ms less than the 50 asked for, as slack for a coarse clock. The unsigned difference
  // stays right even if the tick count wraps between the two readings.
  EXPECT_GE(GetTickCount() - before, 40u);
  release.Set();
  EXPECT_TRUE(t.Join(5000));
  EXPECT_TRUE(t.Join(0)) << "an ended thread stays joinable";

  UtcTime now = GetUtcTime();
  // The year is the full number and months run from 1 to 12, unlike the fields of the C library's
  // struct tm.
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LE(now.hour, 23);
}
