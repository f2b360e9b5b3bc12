#pragma once

#include <string>
#include <vector>

#include "command.h"
#include "messages.h"
#include "style.h"

// The operating-system operations that the launch sequence needs. Each is
// implemented once for Windows and once for POSIX systems. Operations that
// can fail return an Error whose kind is ErrorKind::none on success; the
// system's error code is read right after the failing call.

// The path and environment conventions of the platform built for.
extern const Style kPlatformStyle;

// Turns the system's critical-error, fault and open-file message boxes and
// the fault-report dialog off for this process (and, where the platform
// passes the setting on, for the processes it starts). Best effort: nothing
// is reported.
void prepareProcess();

// Switches the console's output and input code pages to UTF-8 (65001),
// looking the two functions up at run time and skipping one that can't be
// found. Best effort: nothing is reported. Nothing to do on POSIX.
void setUTF8Console();

// Stores the full path of the running executable, of any length, in `path`.
// Fails with ErrorKind::system; never hands back a truncated path.
Error executablePath(std::string& path);

// Makes `folder` the current directory. Fails with ErrorKind::chdir.
Error changeDirectory(const std::string& folder);

// Asks for the status of the file system entry at `path`, following links.
// Any existing entry succeeds; fails with ErrorKind::system.
Error fileStatus(const std::string& path);

// Creates the folder with all of its missing parents (mode 0755 on POSIX).
// Best effort: an existing folder and every failure are passed over.
void createFolders(const std::string& folder);

// Returns the launcher's whole environment, in the platform's order.
std::vector<std::string> inheritedEnvironment();

// Returns the value of the environment variable `name`; empty when unset.
std::string environmentValue(const char* name);

// Starts the application command with the launcher's standard streams as its
// own and waits for its end. Right before the start the command's directory
// is looked up once more (ErrorKind::chdir when it is gone). Fails with
// ErrorKind::start when the program can't be started, ErrorKind::exitStatus
// for an exit code other than 0, ErrorKind::signal for a child ended by a
// signal; succeeds when the application ended with exit code 0.
Error runCommand(const AppCommand& command);

// Writes the text to standard output in one write: through the console's
// wide-character interface on a console, as UTF-8 bytes otherwise. A failed
// write is passed over.
void writeOutput(const std::string& text);

// Reads standard input up to the end of the first line and throws it away.
// A line, an empty line, the end of input and a read error all return.
void readLine();
