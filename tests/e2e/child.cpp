// A stand-in for the application's interpreter. Copied as runtime\python.exe
// into a program folder, it writes what it received into child-report.json
// in its current directory, then behaves as child-control.txt beside it says:
//   exit=N       exit code, any 32-bit value (default 0)
//   stdout=TEXT  written to standard output, then a line feed
//   stderr=TEXT  written to standard error, then a line feed
//   readline=1   reads one line from standard input into child-read.txt
//   sleep=MS     sleeps before ending, then writes child-woke.txt
//   probe=H      a handle value whose validity in this process is reported
//   rawinput=1   leaves the console's input without line input and echo
//   outputcp=N   switches the console's output code page to N before ending
// The report also holds the process parameters' console flags, whose bit 0
// keeps Ctrl+C away from a process started in a new process group.

#include <windows.h>
#include <shellapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32_text.h"

namespace {

std::wstring jsonString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (const wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      wchar_t escape[8];
      swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out + L"\"";
}

std::wstring jsonList(const std::vector<std::wstring>& items) {
  std::wstring out = L"[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? L"," : L"") + jsonString(items[i]);
  return out + L"]";
}

void writeFile(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::wstring handleKind(HANDLE handle) {
  if (handle == nullptr) return L"null";
  if (handle == INVALID_HANDLE_VALUE) return L"invalid";
  DWORD mode;
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return GetConsoleMode(handle, &mode) ? L"console" : L"char";
    case FILE_TYPE_DISK:
      return L"disk";
    case FILE_TYPE_PIPE:
      return L"pipe";
    default:
      return L"unknown";
  }
}

// ConsoleFlags of the x64 RTL_USER_PROCESS_PARAMETERS, which winternl.h
// leaves out.
ULONG consoleFlags() {
  const auto* parameters =
      reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters);
  ULONG flags = 0;
  std::memcpy(&flags, parameters + 0x18, sizeof flags);
  return flags;
}

void writeStd(DWORD id, const std::string& text) {
  const HANDLE handle = GetStdHandle(id);
  DWORD written = 0;
  const std::string line = text + "\n";
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int wmain() {
  wchar_t modulePath[4096];
  GetModuleFileNameW(nullptr, modulePath, 4096);
  std::wstring folder = modulePath;
  folder = folder.substr(0, folder.find_last_of(L'\\'));

  std::string control = readWholeFile((folder + L"\\child-control.txt").c_str());
  unsigned long exitCode = 0, sleepMs = 0, outputCodePage = 0;
  unsigned long long probe = 0;
  bool readLine = false, hasProbe = false;
  std::string outText, errText;
  bool hasOut = false, hasErr = false;
  size_t start = 0;
  while (start < control.size()) {
    size_t end = control.find('\n', start);
    if (end == std::string::npos) end = control.size();
    std::string line = control.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "exit") exitCode = std::strtoul(value.c_str(), nullptr, 0);
    if (key == "sleep") sleepMs = std::strtoul(value.c_str(), nullptr, 0);
    if (key == "readline") readLine = value == "1";
    if (key == "stdout") outText = value, hasOut = true;
    if (key == "stderr") errText = value, hasErr = true;
    if (key == "probe") probe = std::strtoull(value.c_str(), nullptr, 0), hasProbe = true;
    if (key == "outputcp") outputCodePage = std::strtoul(value.c_str(), nullptr, 0);
    if (key == "rawinput" && value == "1") SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), 0);
  }

  std::wstring report = L"{";
  const wchar_t* line = GetCommandLineW();
  report += L"\"commandLine\":" + jsonString(line);
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(line, &count);
  std::vector<std::wstring> platformArgs(split, split + count);
  LocalFree(split);
  report += L",\"argvPlatform\":" + jsonList(platformArgs);
  report += L",\"argvCrt\":" + jsonList(std::vector<std::wstring>(__wargv, __wargv + __argc));

  wchar_t cwd[4096];
  GetCurrentDirectoryW(4096, cwd);
  report += L",\"cwd\":" + jsonString(cwd);

  std::vector<std::wstring> environment;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1)
    environment.push_back(entry);
  FreeEnvironmentStringsW(block);
  report += L",\"environment\":" + jsonList(environment);

  report += L",\"stdin\":" + jsonString(handleKind(GetStdHandle(STD_INPUT_HANDLE)));
  report += L",\"stdout\":" + jsonString(handleKind(GetStdHandle(STD_OUTPUT_HANDLE)));
  report += L",\"stderr\":" + jsonString(handleKind(GetStdHandle(STD_ERROR_HANDLE)));
  report += L",\"errorMode\":" + std::to_wstring(GetErrorMode());
  report += L",\"inputCodePage\":" + std::to_wstring(GetConsoleCP());
  report += L",\"outputCodePage\":" + std::to_wstring(GetConsoleOutputCP());
  report += L",\"consoleFlags\":" + std::to_wstring(consoleFlags());
  if (hasProbe) {
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(probe));
    DWORD flags = 0;
    const bool valid = GetHandleInformation(handle, &flags) != 0;
    wchar_t target[4096] = L"";
    if (valid) GetFinalPathNameByHandleW(handle, target, 4096, 0);
    report += L",\"probeValid\":" + std::wstring(valid ? L"true" : L"false");
    report += L",\"probeTarget\":" + jsonString(target);
  }
  report += L"}";
  writeFile(L"child-report.json", utf8FromWide(report));

  if (hasOut) writeStd(STD_OUTPUT_HANDLE, outText);
  if (hasErr) writeStd(STD_ERROR_HANDLE, errText);
  if (readLine) {
    std::string got;
    char c;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n') got += c;
    writeFile(L"child-read.txt", got);
  }
  if (sleepMs > 0) {
    Sleep(sleepMs);
    writeFile(L"child-woke.txt", "");
  }
  if (outputCodePage != 0) SetConsoleOutputCP(outputCodePage);
  ExitProcess(static_cast<UINT>(exitCode));
}
