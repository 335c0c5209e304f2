#pragma once
// Rollout: the maker's halt and completion of a staged rollout. Each re-signs the statement of one
// release of a release folder ("<installer>.statement" and its ".sig", ReleaseStatement.h) with the
// time of the change as its publication time and a counter above the old one, keeping everything
// else it states:
//
//   halt      the share the rollout has reached now is frozen (rollout_share): it stops growing, and
//             installations above it keep the release before
//   complete  the rollout keys are left out: every installation takes the release
//
// The old statement must verify with the key's public half (a statement the maker did not sign is
// never re-signed). A plain function, run on the caller's thread.

#include "ReleaseFolder.h"
#include "ReleaseStatement.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Vandrel::ResourceServer {

enum class RolloutChange { kHalt, kComplete };

struct RolloutOptions {
    std::string type = "soft";
    std::string product;  // the product folder's name, its SKU or its product id
    std::string version;  // the release folder's name
    RolloutChange change = RolloutChange::kHalt;
    std::int64_t now = 0;  // seconds since 1970; 0: the clock's
};

// Re-signs the statement of the release `options` names. True with what was done in `report`; false
// with the reason in `error` (no such release, no statement that verifies, no rollout to change, a
// rollout halted already) and nothing written. Changes made in this process run one at a time, so
// that each reads the statement the one before wrote.
bool ChangeRollout(const ReleaseFolder& folder, const std::string& privateKeyPath, const RolloutOptions& options,
                   std::string& report, std::string& error);

// The statement beside the installer at `installerPath`, when it verifies with one of `keys`; false
// with the reason in `error` otherwise.
bool ReadOwnStatement(const std::string& installerPath, const std::vector<Signing::PublicKey>& keys,
                      Signing::ReleaseStatement& statement, std::string& error);

// The keys whose statements in `folder` are the maker's own: `signing` (the key a command signs with)
// and every key that the folder's keys document lists, expired or not, so that the decisions of
// statements signed before a key rotation are recognised.
std::vector<Signing::PublicKey> MakerKeys(const ReleaseFolder& folder, const Signing::PublicKey& signing);
// The keys that the folder's keys document lists, expired or not; none without a readable document.
std::vector<Signing::PublicKey> ListedKeys(const ReleaseFolder& folder);

// A rollout share (in 1/10000) as people read it: "12.34 %".
std::string SharePercent(std::uint32_t share);

// At most `limit` bytes of the file at `path`: false when it cannot be read or holds more.
bool ReadAtMost(const std::string& path, std::size_t limit, std::string& bytes);

// The command "rollout" of resource-server, given the words after "rollout":
//   --root FOLDER --key PRIVATE.pem --product PRODUCT --version VERSION [--type TYPE] (--halt | --complete)
// (an option's value in the next word or after '='). Says what it did on `out`, problems on `err`.
// Exit status: 0 done, 2 a bad command line (with kRolloutUsage), 3 a release folder that cannot be
// read, 5 a rollout that cannot be changed.
extern const char* const kRolloutUsage;
int RunRolloutCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace Vandrel::ResourceServer
