#pragma once
// Helpers shared by the installer's job files: how a path is written into a log line, and how a
// command line is run with an argument vector while its text is what the log shows.

#include <string>
#include <vector>

namespace Vandrel::UpdateManager {

// A path as a log-line value: in double quotes, with '"' and '&' inside it preceded by '&'.
std::string LogQuoted(const std::string& path);

// Runs `argv` (never through a shell) and returns its exit status; a program that cannot be started
// gives -1 (logged). Its output goes to the log as a debug line.
int RunCommand(const std::vector<std::string>& argv);

}  // namespace Vandrel::UpdateManager
