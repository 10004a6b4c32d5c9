#pragma once
// The player's approvals of mods that servers hand out.
//
// A remote world's mods come from its server as zip archives. None of them runs code on this
// machine (native library or script) until the player has approved it: the logic thread unpacks
// only approved archives, and lists the others in its join refusal. An approval is kept by the
// SHA-256 of the archive, so an archive that changed by one byte needs a new one, whatever name
// and version it claims; the name and version are kept only to be shown.
//
// The approvals are the record ApprovedModsConfig (foundation/ConfigFiles.h) in
// "players/<playerID>/approvedMods.json" of the save folder, rewritten whole at each approval. The
// logic thread reads them while it downloads a world's files; the main thread's "Approve and join"
// adds to them between two joins. Each user makes its own ModApprovals (it reads the file when
// made) and uses it on its own thread; nothing is shared.

#include <string>

#include "foundation/ConfigFiles.h"

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits; empty (with an "ERROR:"
// line) when the file cannot be read.
std::string sha256OfFile(const std::string& path);

class ModApprovals {
 public:
  // Reads the player's approvals (none when the file is missing or does not load). A player
  // identifier that is not one path component has no file: nothing is approved and approve fails.
  explicit ModApprovals(const std::string& playerID);

  // True when an archive of this SHA-256 was approved.
  bool isApproved(const std::string& sha256) const;
  // Records the approval and rewrites the file (creating the player's folder). False, with an
  // "ERROR:" line, when the hash is not 64 lower-case hexadecimal digits or the file cannot be
  // written; an approval already there is kept as it is.
  bool approve(const std::string& sha256, const std::string& name, const std::string& version);

  const std::string& path() const { return path_; }
  const ApprovedModsConfig& record() const { return record_; }

 private:
  std::string path_;
  ApprovedModsConfig record_;
};
