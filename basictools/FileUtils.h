#pragma once
// File helpers shared by the engine, the platform layer and the helper, on boost::filesystem.
// Plain functions; no state.

#include <string>

namespace Vandrel::FileUtils {

// The folder part of `path`: "." for a bare name, "/" for an entry of the root folder.
std::string DirectoryOf(const std::string& path);

// Replaces `target` with `content` so that readers see the old file or the new one, never a part:
// the bytes go to a fresh file created exclusively beside `target` (permissions `mode`), are flushed
// to disk, and the file is renamed over `target`. A link planted at `target` is replaced, never
// followed. False, with the reason in `error`, when anything fails; nothing is left behind then.
bool WriteFileAtomically(const std::string& target, const std::string& content, unsigned mode, std::string& error);

} // namespace Vandrel::FileUtils
