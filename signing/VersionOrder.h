#pragma once
// VersionOrder: the one order of version texts that every end uses: the updater (installed against
// latest), the root helper (offered against the version it installed) and the maker's tools (publish,
// sign, rollout, export and the server's channel views).
//
// A version ranks as up to four dot-separated 16-bit numbers packed from the highest down into an
// unsigned 64-bit integer, so numbers compare part by part (1.10 is later than 1.9) and missing parts
// count as 0 (1.2 ranks as 1.2.0.0).
//
// Installed versions come from property lists, JSON version files and the application's "0.0", so
// reading a text for its rank is lenient: a leading "+" is skipped, "-n" reads as 65536 - n, parts
// after the fourth are ignored, and a text that does not read (fewer than two parts, an empty or
// non-numeric part, a part above 65535) ranks 0, the lowest.
//
// A stated version (what publish takes, what a release statement carries, a release folder's name)
// lies inside a strict domain: one to four dot-separated decimal numbers (digits only), each at most
// 65535. Its rank is the lenient reading's, so every end ranks every published version alike. A single
// number and 0.0 lie inside the domain but rank 0, as a text that does not read: no end takes them for
// a release.
//
// Plain functions; thread-safe.

#include <cstdint>
#include <string>

namespace Vandrel::Signing {

// The domain of stated versions, in words, for messages.
extern const char* const kVersionDomain;  // "one to four numbers of at most 65535 joined by \".\""

// The rank of `text` read leniently (see above); 0 when it does not read.
std::uint64_t VersionRank(const std::string& text);

// Whether `text` lies inside the domain of stated versions.
bool IsStatedVersion(const std::string& text);

// The rank of `text` when it is a stated version, else 0.
std::uint64_t StatedVersionRank(const std::string& text);

// The order of two version texts by their ranks: <0, 0 or >0.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace Vandrel::Signing
