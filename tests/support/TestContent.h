#pragma once
// TestContent: deterministic file content for tests (downloads, served files, archives, checksums).

#include <cstddef>
#include <string>

namespace Vandrel::TestSupport {

// `size` bytes that differ at every offset, so a misplaced or repeated chunk changes the checksum,
// and that do not compress. The same seed gives the same bytes, and a shorter content is the start
// of a longer one of the same seed; different seeds give different content.
std::string TestContent(std::size_t size, unsigned seed = 1);

}  // namespace Vandrel::TestSupport
