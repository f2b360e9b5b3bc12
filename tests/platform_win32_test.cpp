// The Windows layer's process settings, checked in the process itself: Wine
// does not pass the error mode on to child processes, so the end-to-end
// tests cannot see it.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform.h"

extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace {

constexpr UINT kMessageBoxesOff = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;
constexpr DWORD kWerFaultReportingNoUi = 0x20;

TEST(PrepareProcess, TurnsEachMessageBoxOffAndKeepsTheBitsSetBefore) {
  // The test runner turns the message boxes off itself.
  SetErrorMode(0);
  ASSERT_EQ(GetErrorMode() & kMessageBoxesOff, 0u);
  SetErrorMode(SEM_NOALIGNMENTFAULTEXCEPT);
  prepareProcess();
  const UINT mode = GetErrorMode();
  EXPECT_EQ(mode & SEM_FAILCRITICALERRORS, static_cast<UINT>(SEM_FAILCRITICALERRORS));
  EXPECT_EQ(mode & SEM_NOGPFAULTERRORBOX, static_cast<UINT>(SEM_NOGPFAULTERRORBOX));
  EXPECT_EQ(mode & SEM_NOOPENFILEERRORBOX, static_cast<UINT>(SEM_NOOPENFILEERRORBOX));
  EXPECT_EQ(mode & SEM_NOALIGNMENTFAULTEXCEPT, static_cast<UINT>(SEM_NOALIGNMENTFAULTEXCEPT));
}

TEST(PrepareProcess, TurnsTheFaultReportDialogOffAndKeepsTheFlagsSetBefore) {
  // Where the system keeps no fault-report flags, there is nothing to see.
  constexpr DWORD kNoHeap = 0x4;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  DWORD flags = 0;
  if (FAILED(WerSetFlags(kNoHeap)) || FAILED(WerGetFlags(GetCurrentProcess(), &flags)) || flags != kNoHeap) {
    GTEST_SKIP() << "this system keeps no fault-report flags (WerGetFlags gave " << flags
                 << " after WerSetFlags(4)); Wine implements both as stubs";
  }
  prepareProcess();
  ASSERT_TRUE(SUCCEEDED(WerGetFlags(GetCurrentProcess(), &flags)));
  EXPECT_EQ(flags, kNoHeap | kWerFaultReportingNoUi);
}

}  // namespace
