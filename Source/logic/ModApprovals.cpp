/*
 * Keeps a player's record of approved mods, keyed by the SHA-256 of a mod file, and computes that
 * hash as text. The constructor loads the record from the player's save folder, isApproved scans
 * it, and approve appends to a copy, saves it and only then replaces the record held in memory.
 * sha256OfFile and approve share one text form: 64 lower-case hexadecimal digits.
 */
#include "logic/ModApprovals.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "foundation/Files.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"

namespace {

// Upper-case digits are refused, so only text in the form sha256OfFile produces passes.
bool isSha256Text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Every failure logs and returns an empty string, which approve refuses since it is not 64
// characters long.
std::string sha256OfFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    VXLog("ERROR:Could not read %s to hash it", path);
    return "";
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    VXLog("ERROR:Could not start a SHA-256 digest");
    return "";
  }
  unsigned char buffer[65536];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    if (EVP_DigestUpdate(context.get(), buffer, read) != 1) {
      VXLog("ERROR:Could not hash %s", path);
      return "";
    }
  }
  // fread giving 0 ends the loop both at end of file and on a read error; ferror tells the two
  // apart.
  if (std::ferror(file.get())) {
    VXLog("ERROR:Could not read %s to hash it", path);
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    VXLog("ERROR:Could not finish the SHA-256 digest of %s", path);
    return "";
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  // Each byte becomes two digits, high half first: the byte 0x3f gives "3f".
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 15]);
  }
  return text;
}

// An identifier that is not a single path component leaves path_ empty, so approve refuses later;
// a record that cannot be loaded starts empty.
ModApprovals::ModApprovals(const std::string& playerID) {
  if (!isSinglePathComponent(playerID)) {
    VXLog("ERROR:No mod approvals for the player identifier \"%s\": not a plain file name", playerID);
    return;
  }
  path_ = getSavePath("players/" + playerID + "/approvedMods.json");
  if (!loadApprovedModsConfig(record_, path_)) record_ = ApprovedModsConfig{};
}

bool ModApprovals::isApproved(const std::string& sha256) const {
  for (const ApprovedMod& mod : record_.approvedMods) {
    if (mod.sha256 == sha256) return true;
  }
  return false;
}

bool ModApprovals::approve(const std::string& sha256, const std::string& name, const std::string& version) {
  if (!isSha256Text(sha256)) {
    VXLog("ERROR:Not approving the mod %s %s: \"%s\" is not a SHA-256", name, version, sha256);
    return false;
  }
  if (path_.empty()) {
    VXLog("ERROR:Not approving the mod %s %s: the player has no folder", name, version);
    return false;
  }
  // Approving a hash already in the record succeeds without writing the file.
  if (isApproved(sha256)) return true;
  // The copy is saved first, so a failed save leaves record_ as it was.
  ApprovedModsConfig updated = record_;
  updated.approvedMods.push_back(ApprovedMod{sha256, name, version});
  createDirectoriesIfNeededForFilePath(path_);
  if (!saveApprovedModsConfig(updated, path_)) {
    VXLog("ERROR:The approval of the mod %s %s could not be saved", name, version);
    return false;
  }
  record_ = std::move(updated);
  return true;
}
