// Starts a program with an environment block and standard handles of its
// choosing and with one extra inheritable handle, as a caller of the launcher
// may:
//   parent.exe [--new-group] [--stdin H] [--stdout H] [--stderr H] PROGRAM ENVFILE PROBEFILE CONTROLFILE
// ENVFILE holds one UTF-8 entry a line; "\uXXXX" stands for one UTF-16 unit
// (so unpaired surrogates can be given) and "\\" for a backslash; "-" passes
// the parent's own environment. The extra handle is opened on PROBEFILE, and
// "probe=" with its value is appended to CONTROLFILE so that the test child
// can look for it. H is "inherit" (the parent's own handle, the default),
// "null", "invalid", "broken-pipe" (a pipe whose reading end is closed) or
// "stale" (0x1234, a value that names no handle). --new-group starts the
// program in a new process group.
// The exit code is the program's.

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "win32_text.h"

namespace {

// Decodes one line: UTF-8 text with \uXXXX and \\ escapes.
std::wstring decodeEntry(const std::string& line) {
  std::wstring out;
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == 'u' || line[i + 1] == '\\')) {
      out += wideFromUtf8(plain);
      plain.clear();
      if (line[i + 1] == '\\') {
        out += L'\\';
        i += 1;
      } else {
        out += static_cast<wchar_t>(std::stoul(line.substr(i + 2, 4), nullptr, 16));
        i += 5;
      }
    } else {
      plain += line[i];
    }
  }
  return out + wideFromUtf8(plain);
}

}  // namespace

// parent.exe --message CODE [LANGUAGE] prints the system's text for a
// Windows error code, for tests that must compare against the platform's own
// wording: in US English or else the default language, or in the one
// language given (0 is the default one). Status 1 when there is no text.
int printMessage(const wchar_t* codeText, const wchar_t* languageText) {
  const DWORD code = static_cast<DWORD>(std::wcstoul(codeText, nullptr, 10));
  std::vector<DWORD> languages = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  if (languageText != nullptr) languages = {static_cast<DWORD>(std::wcstoul(languageText, nullptr, 0))};
  wchar_t buffer[300];
  DWORD length = 0;
  for (const DWORD language : languages) {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                            language, buffer, 300, nullptr);
    if (length != 0) break;
  }
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
  const std::string text = utf8FromWide(std::wstring(buffer, length));
  DWORD written = 0;
  if (text.empty()) return 1;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                 written == text.size()
             ? 0
             : 1;
}

int wmain(int argc, wchar_t** argv) {
  if ((argc == 3 || argc == 4) && std::wstring(argv[1]) == L"--message") {
    return printMessage(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  const wchar_t* modes[3] = {L"inherit", L"inherit", L"inherit"};
  const wchar_t* const kFlags[3] = {L"--stdin", L"--stdout", L"--stderr"};
  int first = 1;
  DWORD creationFlags = CREATE_UNICODE_ENVIRONMENT;
  if (first < argc && std::wstring(argv[first]) == L"--new-group") {
    creationFlags |= CREATE_NEW_PROCESS_GROUP;
    ++first;
  }
  for (bool matched = true; matched && first + 1 < argc;) {
    matched = false;
    for (int i = 0; i < 3; ++i) {
      if (std::wstring(argv[first]) == kFlags[i]) {
        modes[i] = argv[first + 1];
        first += 2;
        matched = true;
      }
    }
  }
  if (argc - first != 4) return 2;
  wchar_t* const program = argv[first];
  const std::wstring envFile = argv[first + 1];
  const wchar_t* const probeFile = argv[first + 2];
  const wchar_t* const controlFile = argv[first + 3];

  std::wstring block;
  const std::string entries = envFile == L"-" ? std::string() : readWholeFile(envFile.c_str());
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = entries.find('\n', start);
    if (end == std::string::npos) end = entries.size();
    const std::wstring entry = decodeEntry(entries.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  if (block.size() == 1) block += L'\0';

  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const HANDLE probe =
      CreateFileW(probeFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                  CREATE_ALWAYS, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return 3;
  const HANDLE control =
      CreateFileW(controlFile, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return 4;
  const std::string line = "\nprobe=" + std::to_string(reinterpret_cast<uintptr_t>(probe)) + "\n";
  DWORD written = 0;
  WriteFile(control, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(control);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  HANDLE* const slots[3] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  const DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  bool chosen = false;
  for (int i = 0; i < 3; ++i) {
    const std::wstring mode = modes[i];
    if (mode == L"inherit") {
      const HANDLE own = GetStdHandle(kStdIds[i]);
      *slots[i] = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), slots[i], 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
      }
      continue;
    }
    chosen = true;
    if (mode == L"null") {
      *slots[i] = nullptr;
    } else if (mode == L"invalid") {
      *slots[i] = INVALID_HANDLE_VALUE;
    } else if (mode == L"stale") {
      *slots[i] = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    } else if (mode == L"broken-pipe") {
      HANDLE reader = nullptr, writer = nullptr;
      if (!CreatePipe(&reader, &writer, &inheritable, 0)) return 6;
      CloseHandle(reader);
      *slots[i] = writer;
    } else {
      return 2;
    }
  }
  if (chosen) startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, nullptr, nullptr, nullptr, TRUE, creationFlags,
                      envFile == L"-" ? nullptr : &block[0], nullptr, &startup, &process)) {
    return 5;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  return static_cast<int>(exitCode);
}
