#pragma once

#include <cstdint>
#include <string>

// The launcher's console texts, UTF-8, exactly as the user sees them.
extern const char kNoProgramFolderText[];  // the executable path can't be had
extern const char kNoCurrentFolderText[];  // the program folder can't be made current
extern const char kNoInterpreterText[];    // runtime\python.exe is missing
extern const char kStartingText[];         // before the start; the address follows
extern const char kStopHintText[];         // right after the starting notice
extern const char kServiceExitedText[];    // the run failed; begins with a line feed
extern const char kPausePromptText[];      // the pause prompt, written without a line end

// What went wrong in a platform operation or in the run of the application.
enum class ErrorKind {
  none,        // success
  system,      // a system call failed: code is the system's error code
  chdir,       // a folder could not be made or found current: code, path
  start,       // the program at path could not be started: code
  exitStatus,  // the application ended with exit code `code` (not 0)
  signal,      // the application was ended by signal `code`; message names it
};

// A small error value as the platform operations return it. The texts that
// the user sees are formed from it by errorText.
struct Error {
  ErrorKind kind = ErrorKind::none;
  uint32_t code = 0;
  std::string path;     // the path that the operation was about, WTF-8
  std::string message;  // the system's own text for `code`; may be empty
};

// True when the error value holds an error.
bool failed(const Error& error);

// Returns the system message, or "winapi error #" and the code in decimal
// when the system gave no text.
std::string systemText(uint32_t code, const std::string& message);

// Returns "exit status " and the code: in decimal below 65536, from 65536 on
// "0x" and lower-case hexadecimal without leading zeros.
std::string exitStatusText(uint32_t code);

// Returns the error's text as the user sees it after a message:
// system: the system text; chdir: "chdir P: M"; start: "fork/exec P: M";
// exitStatus: exitStatusText; signal: "signal: " and the signal's name.
// Empty for no error.
std::string errorText(const Error& error);

// Returns a console line: the text, then one space and the error's text when
// there is an error, then a single line feed.
std::string messageLine(const std::string& text, const Error& error = Error());
