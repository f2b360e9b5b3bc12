#include <windows.h>

#include <vector>

#include "environment.h"
#include "cmdline.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

// The fault-reporting calls live in kernel32.dll; MinGW's werapi.h does not
// compile on its own, so they are declared here.
extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

const Style kPlatformStyle = Style::windows;

namespace {

constexpr DWORD kWerFaultReportingNoUi = 0x20;

std::wstring wide(const std::string& text) {
  const std::u16string utf16 = utf16FromWtf8(text);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string narrow(const wchar_t* text, size_t length) {
  return wtf8FromUtf16(std::u16string(text, text + length));
}

// The system's text for an error code: US English first, then the default
// language; a text longer than 300 UTF-16 units counts as none.
std::string systemMessage(DWORD code) {
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (const DWORD language : languages) {
    wchar_t buffer[300];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  language, buffer, 300, nullptr);
    if (length == 0) continue;
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
    return narrow(buffer, length);
  }
  return std::string();
}

Error errorFor(ErrorKind kind, DWORD code, const std::string& path = std::string()) {
  return Error{kind, code, path, systemMessage(code)};
}

bool isConsole(HANDLE handle) {
  DWORD mode;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Windows 7 and earlier hand out console handles as pseudo handles, marked by
// their two low bits, where kernel handles are multiples of four. A handle
// list that names one makes the start fail (ERROR_NO_SYSTEM_RESOURCES); the
// child reaches the same console through the same value without inheriting
// anything, so such a handle is passed on as it is.
bool isLegacyConsoleHandle(HANDLE handle) { return (reinterpret_cast<uintptr_t>(handle) & 0x10000003) == 3; }

}  // namespace

void prepareProcess() {
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  DWORD flags = 0;
  WerGetFlags(GetCurrentProcess(), &flags);
  WerSetFlags(flags | kWerFaultReportingNoUi);
}

void setUTF8Console() {
  using SetCodePage = BOOL(WINAPI*)(UINT);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return;
  for (const char* name : {"SetConsoleOutputCP", "SetConsoleCP"}) {
    const FARPROC function = GetProcAddress(kernel32, name);
    if (function == nullptr) continue;
    reinterpret_cast<SetCodePage>(reinterpret_cast<void (*)()>(function))(CP_UTF8);
  }
}

Error executablePath(std::string& path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return errorFor(ErrorKind::system, GetLastError());
    // A path that fills the buffer has been cut short; only a shorter one is whole.
    if (length < buffer.size()) {
      path = narrow(buffer.data(), length);
      return Error();
    }
    if (buffer.size() >= (1u << 20)) return errorFor(ErrorKind::system, ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
}

Error changeDirectory(const std::string& folder) {
  if (!SetCurrentDirectoryW(wide(folder).c_str())) {
    return errorFor(ErrorKind::chdir, GetLastError(), folder);
  }
  return Error();
}

Error fileStatus(const std::string& path) {
  const std::wstring name = wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    return errorFor(ErrorKind::system, GetLastError(), path);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return Error();
  // The attributes describe a link itself; opening it follows it to its target.
  const HANDLE target = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return errorFor(ErrorKind::system, GetLastError(), path);
  CloseHandle(target);
  return Error();
}

void createFolders(const std::string& folder) {
  if (CreateDirectoryW(wide(folder).c_str(), nullptr) || GetLastError() != ERROR_PATH_NOT_FOUND) return;
  const std::string parent = directoryPart(kPlatformStyle, folder);
  if (parent == folder) return;
  createFolders(parent);
  CreateDirectoryW(wide(folder).c_str(), nullptr);
}

std::vector<std::string> inheritedEnvironment() {
  wchar_t* const block = GetEnvironmentStringsW();
  if (block == nullptr) return {};
  const wchar_t* end = block;
  while (*end != L'\0') end += wcslen(end) + 1;
  const std::vector<std::string> entries =
      environmentEntries(std::u16string(static_cast<const wchar_t*>(block), end));
  FreeEnvironmentStringsW(block);
  return entries;
}

std::string environmentValue(const char* name) {
  const std::wstring key = wide(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) return narrow(buffer.data(), length);
    buffer.resize(length);
  }
}

Error runCommand(const AppCommand& command) {
  const std::wstring directory = wide(command.directory);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(directory.c_str(), GetFileExInfoStandard, &data)) {
    return errorFor(ErrorKind::chdir, GetLastError(), command.directory);
  }

  const std::wstring program = wide(command.program);
  std::wstring line = wide(commandLine(command.arguments));
  const std::u16string block16 = environmentBlock(command.environment);
  std::wstring block(block16.begin(), block16.end());

  // The child gets duplicates of our standard handles, made inheritable, and
  // only those: the handle list keeps every other inheritable handle of this
  // process out of it.
  const DWORD kStdIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE child[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> inherit;
  for (int i = 0; i < 3; ++i) {
    const HANDLE own = GetStdHandle(kStdIds[i]);
    if (!usable(own)) continue;
    if (isLegacyConsoleHandle(own)) {
      child[i] = own;
    } else if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &child[i], 0, TRUE,
                               DUPLICATE_SAME_ACCESS)) {
      inherit.push_back(child[i]);
    } else {
      child[i] = nullptr;
    }
  }

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child[0];
  startup.StartupInfo.hStdOutput = child[1];
  startup.StartupInfo.hStdError = child[2];
  std::vector<unsigned char> attributes;
  // An empty handle list makes the start fail, so with no handle to pass
  // there is no list, and nothing is inherited at all.
  if (!inherit.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherit.data(), inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD code = GetLastError();
      for (const HANDLE handle : inherit) CloseHandle(handle);
      return errorFor(ErrorKind::start, code, command.program);
    }
  }

  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, block.data(),
                     directory.c_str(), &startup.StartupInfo, &process);
  const DWORD startCode = started ? 0 : GetLastError();
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(startup.lpAttributeList);
  for (const HANDLE handle : inherit) CloseHandle(handle);
  if (!started) return errorFor(ErrorKind::start, startCode, command.program);

  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.hProcess, &exitCode)) {
    const DWORD code = GetLastError();
    CloseHandle(process.hProcess);
    return errorFor(ErrorKind::system, code);
  }
  CloseHandle(process.hProcess);
  return exitCode == 0 ? Error() : Error{ErrorKind::exitStatus, exitCode, std::string(), std::string()};
}

void writeOutput(const std::string& text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!usable(out)) return;
  DWORD written = 0;
  if (isConsole(out)) {
    const std::wstring units = wide(text);
    WriteConsoleW(out, units.data(), static_cast<DWORD>(units.size()), &written, nullptr);
  } else {
    const std::string bytes = validUtf8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

void readLine() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(in)) return;
  if (isConsole(in)) {
    wchar_t buffer[256];
    DWORD count = 0;
    // A console that the application left without line input hands over
    // each key as typed, Enter as a carriage return alone.
    while (ReadConsoleW(in, buffer, 256, &count, nullptr) && count > 0) {
      if (wmemchr(buffer, L'\n', count) != nullptr || wmemchr(buffer, L'\r', count) != nullptr) return;
    }
    return;
  }
  // One byte at a time, so that nothing beyond the first line is taken from
  // a pipe or file that others share.
  char byte = 0;
  DWORD count = 0;
  while (ReadFile(in, &byte, 1, &count, nullptr) && count == 1) {
    if (byte == '\n') return;
  }
}
