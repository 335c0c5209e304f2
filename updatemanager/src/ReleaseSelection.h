#pragma once
// ReleaseSelection: what decides which release this installation takes besides the versions: the
// release channel its user follows, its rollout bucket, and the clock that rollouts and statement
// expiries are measured against.
//
// Channels: every installation follows the stable channel, whose releases the resource server answers
// under the selector "latest"; a user may follow one more channel (its releases answered under the
// channel's name, together with stable releases newer than every release of the channel) by naming it
// in the settings file "<config folder>/updater.conf", key=value lines ('#' starts a comment line):
//
//   channel=beta
//
// "channel=stable" (or no file, or no such line) is the stable channel. Other keys are ignored. A file
// that cannot be read, that is not a regular file, that is larger than 4 KiB, that repeats the key or
// names no channel (Signing::IsChannelName) is logged and ignored as a whole: the stable channel.
//
// Rollout bucket: a number in 0..kRolloutAll-1 drawn once per installation from the system's random
// source and kept in "<state folder>/rollout-bucket" (decimal digits and a line feed, mode 0600, the
// folder 0700, written atomically). A release under a staged rollout is taken when the bucket is below
// the share the rollout has reached (Signing::RolloutShare). A missing or unreadable file is drawn
// again and written; when it cannot be written the drawn bucket serves this run.
//
// Threads: the settings are ProcessSettings (thread-safe); the file functions work on their own files.

#include "ProcessSetting.h"

#include <cstdint>
#include <string>

namespace Vandrel::UpdateManager {

extern const char* const kSettingsFileName;       // "updater.conf"
extern const char* const kRolloutBucketFileName;  // "rollout-bucket"

// The user's settings folder: "$XDG_CONFIG_HOME/vandrel" when that variable holds an absolute path,
// else "~/.config/vandrel" (HOME as it is). Tests set it.
ProcessSetting<std::string>& ConfigFolderSetting();

// The channel besides stable that the settings file names: "" for the stable channel alone. Reads the
// file on each call; what is wrong with it is logged.
std::string ReadFollowedChannel();

// The selector of resource requests for `channel`: "latest" for the stable channel (""), else the name.
std::string ChannelSelector(const std::string& channel);

// "now" in seconds since 1970 (UTC): the system clock unless a test sets a fixed time.
ProcessSetting<std::int64_t>& ClockSetting();

// This installation's rollout bucket: by default the one kept in the state folder (drawn on the first
// read, see above); tests set one.
ProcessSetting<std::uint32_t>& RolloutBucketSetting();

// The bucket kept in the state folder, drawn and written when there is none or it cannot be read.
std::uint32_t ReadOrDrawRolloutBucket();

}  // namespace Vandrel::UpdateManager
