#pragma once
// Serialised records: the class version of every record type the engine stores or sends, and the
// serialisation of glm's integer 2-vector.
//
// Records are plain structures serialised with cereal: binary for database values and messages,
// JSON for a world's "info.json", XML for the configuration files. Each record type registers its
// current version once, at static initialisation, with
//     CEREAL_CLASS_VERSION(RecordType, recordVersions::RecordType);
// beside its definition (at global scope), using the numbers below, so that every subsystem
// agrees on them. A record whose later versions added fields reads only the fields of the stored
// version and gives the others fixed defaults; saving always writes the current version.

#include <cstdint>

#include <cereal/cereal.hpp>
#include <glm/vec2.hpp>

namespace recordVersions {
inline constexpr std::uint32_t PathResultNode = 1;
inline constexpr std::uint32_t Path = 1;
inline constexpr std::uint32_t TerrainAnchor = 1;
inline constexpr std::uint32_t ServerModifiedVertFillData = 1;
inline constexpr std::uint32_t ServerModifiedVert = 1;
inline constexpr std::uint32_t ServerModifiedFace = 1;
inline constexpr std::uint32_t ServerModifiedFaceStoredObjects = 1;
// Version 2 added a one-byte flag after the faces (0 when reading version 1).
inline constexpr std::uint32_t ServerModifiedFaceGroup = 2;
inline constexpr std::uint32_t ServerModifiedVertGroup = 1;
inline constexpr std::uint32_t ClientModifiedVert = 1;
inline constexpr std::uint32_t GameObjectSharedServerStateSaveData = 1;
inline constexpr std::uint32_t GameObjectCreationDataWithOwnerTriID = 1;
inline constexpr std::uint32_t ClientJoinRequest = 1;
inline constexpr std::uint32_t JoinRejection = 1;
inline constexpr std::uint32_t ModNameAndVersion = 1;
inline constexpr std::uint32_t GameClientConfigurationData = 4;
inline constexpr std::uint32_t EnabledAppModsConfig = 1;
inline constexpr std::uint32_t ApprovedModsConfig = 1;
inline constexpr std::uint32_t AtmosphereConfigData = 1;
inline constexpr std::uint32_t ServerWorldConfigurationData = 1;
inline constexpr std::uint32_t ServerWorldInfoSaveData = 4;
// Version 2 added an 8-byte field at the end (0 when reading version 1).
inline constexpr std::uint32_t ServerWorldSaveData = 2;
inline constexpr std::uint32_t PlayerInfoSaveData = 1;
inline constexpr std::uint32_t GameObjectSaveData = 1;
inline constexpr std::uint32_t GameObjectLazyPrivateSaveData = 1;
inline constexpr std::uint32_t ServerGOMSaveData = 1;
inline constexpr std::uint32_t ClientAnchorsSaveData = 1;
}  // namespace recordVersions

namespace glm {
// Two unnamed components, x then y: value0 and value1 in XML and JSON, 8 bytes in binary.
// No class version.
template <class Archive>
void serialize(Archive& archive, glm::ivec2& vector) {
  archive(vector.x, vector.y);
}
}  // namespace glm
