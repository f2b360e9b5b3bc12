/*
 * Holds the console texts and turns an error value into the line a user reads. messageLine adds
 * error text only when failed says so; errorText chooses the wording by kind and leaves the code
 * to systemText or exitStatusText.
 */
#include "messages.h"

const char kNoProgramFolderText[] = "无法定位程序目录：";
const char kNoCurrentFolderText[] = "无法切换到程序目录：";
const char kNoInterpreterText[] = "缺少 runtime\\python.exe，请确认解压时保留了 runtime 文件夹。";
const char kStartingText[] = "Velmaro启动中… 浏览器会自动打开 ";
const char kStopHintText[] = "关闭此窗口或按 Ctrl+C 停止服务。";
const char kServiceExitedText[] = "\n服务退出：";
const char kPausePromptText[] = "按回车键关闭…";

bool failed(const Error& error) { return error.kind != ErrorKind::none; }

std::string systemText(uint32_t code, const std::string& message) {
  return message.empty() ? "winapi error #" + std::to_string(code) : message;
}

std::string exitStatusText(uint32_t code) {
  if (code < 0x10000) return "exit status " + std::to_string(code);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Takes the lowest four bits each round and puts their digit in front, so 0x10000 gives "10000".
  // The code is at least 65536 here, so the loop runs and hex is not left empty.
  for (uint32_t v = code; v != 0; v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xF]);
  return "exit status 0x" + hex;
}

std::string errorText(const Error& error) {
  switch (error.kind) {
    case ErrorKind::none:
      return std::string();
    case ErrorKind::system:
      return systemText(error.code, error.message);
    case ErrorKind::chdir:
      return "chdir " + error.path + ": " + systemText(error.code, error.message);
    case ErrorKind::start:
      return "fork/exec " + error.path + ": " + systemText(error.code, error.message);
    case ErrorKind::exitStatus:
      return exitStatusText(error.code);
    case ErrorKind::signal:
      return "signal: " + systemText(error.code, error.message);
  }
  // Reached only if kind holds a value outside the enumerators.
  return std::string();
}

std::string messageLine(const std::string& text, const Error& error) {
  return failed(error) ? text + " " + errorText(error) + "\n" : text + "\n";
}
