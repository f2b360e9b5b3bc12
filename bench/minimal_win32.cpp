// The least a launcher can do on Windows, to measure the launcher against:
// find its own path, start runtime\python.exe beside it, wait for it.

#include <windows.h>

int main() {
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  while (length > 0 && path[length - 1] != L'\\') --length;
  const wchar_t kChild[] = L"runtime\\python.exe";
  for (DWORD i = 0; i < sizeof(kChild) / sizeof(wchar_t); ++i) path[length + i] = kChild[i];
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(path, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  return 0;
}
