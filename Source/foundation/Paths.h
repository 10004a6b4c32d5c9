#pragma once
// The resource and save folders, and the pure string operations on UTF-8 paths.

#include <string>
#include <vector>

// Resource folder (the executable's folder + "GameResources/") followed by `relativePath`;
// empty when the folder cannot be resolved.
std::string getResourcePath(const std::string& relativePath);
// Save folder (SDL's preference path for "dorvanquill"/"pelmora") followed by `relativePath`;
// empty when the folder cannot be resolved.
std::string getSavePath(const std::string& relativePath);
// getSavePath("players/" + player + "/worlds/" + world), then "/" + subPath when subPath is not empty.
std::string getPlayerWorldPath(const std::string& playerID, const std::string& worldID,
                               const std::string& subPath);
// Where a new world is made until it is complete, then moved to its getPlayerWorldPath in one
// rename: getSavePath("players/" + player + "/newWorlds/" + world), then "/" + subPath when
// subPath is not empty. The world list never looks there.
std::string getPlayerNewWorldPath(const std::string& playerID, const std::string& worldID,
                                  const std::string& subPath);

// Text from scripts, peers or files that becomes one path component: true when it is not empty,
// not "." or "..", and holds no "/", "\\" or control character (bytes below 0x20 and 0x7f).
bool isSinglePathComponent(const std::string& name);
// A world identifier: exactly 40 lower-case hexadecimal digits.
bool isWorldIdentifier(const std::string& worldID);
// A sub-path below a folder: any number of components ("/" or "\\" between them), none of them
// "..".
bool isContainedSubPath(const std::string& subPath);

std::string standardizePath(const std::string& path);
std::vector<std::string> splitString(const std::string& text, char delimiter);
std::string fileNameFromPath(const std::string& path);
std::string fileExtensionFromPath(const std::string& path);
std::string removeExtensionForPath(const std::string& path);
std::string pathByRemovingLastPathComponent(const std::string& path);
std::string pathByAppendingPathComponent(const std::string& path, const std::string& component);
